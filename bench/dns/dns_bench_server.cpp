// The local DNS server as the benchmark drives it: a router signed in
// through the test session source with one destination, "bench.corp.example"
// at 198.18.0.10, and no upstream servers. Writes the port to stdout, then
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "dns/dns.h"
#include "routing/testing.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the pool's threads start

  auto source = std::make_shared<routing::TestSessionSource>();
  auto router = routing::NewRouter(source);
  source->SignIn({"corp.example", "198.18.0.0/15"});
  if (!routing::TestSessionSource::WaitFor([&] { return source->OpenStreams() == 1; })) return 1;
  source->Push(
      routing::MakeDestinations({{{"bench.corp.example"}, "198.18.0.10", {0}}}, {"gw.corp.example:443"}));
  if (!routing::TestSessionSource::WaitFor(
          [&] { return !router->Resolve("bench.corp.example", "")->Gateways.empty(); })) {
    return 1;
  }

  dns::DnsOptions opts;
  opts.ReadSystemConfig = [] { return errors::Result<dns::SystemDnsConfig>(dns::SystemDnsConfig{}); };
  auto server = dns::New(router, opts);
  if (auto err = server->Start()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%d\n", server->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server->Close();
  source->SignOut();
  return 0;
}
