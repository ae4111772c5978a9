// varnell-sandbox-gateway: the sandbox's stand-in for an organisation gateway.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "gateway/gateway.h"
#include "logging/log.h"
#include "tokens/tokens.h"

int main(int argc, char** argv) {
  // Blocked before the pool's threads start, so that sigwait below gets them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App app{"Sandbox gateway: TLS, ticket check, SOCKS5 relay"};
  std::string listen = "127.0.0.1:3003";
  std::string cert, key, signing_hex, signing_file;
  app.add_option("--listen", listen, "TCP and UDP address to listen on (host:port)");
  app.add_option("--cert", cert, "PEM certificate chain issued by the sandbox CA")->required();
  app.add_option("--key", key, "PEM private key of the certificate")->required();
  auto* hex = app.add_option("--signing-key", signing_hex, "ticket signing key as hex text");
  auto* file = app.add_option("--signing-key-file", signing_file, "the controller's signing_key_file (its text is the key)");
  hex->excludes(file);
  std::vector<std::string> hosts;
  app.add_option("--host", hosts, "a private name and where it is served: name=address or name=address:port")
      ->type_name("NAME=ADDR");
  bool no_tickets = false;
  app.add_flag("--no-session-tickets", no_tickets, "issue no TLS session tickets: every handshake is a full one");
  CLI11_PARSE(app, argc, argv);

  auto signing = !signing_file.empty() ? sandbox::tokens::KeyFromFile(signing_file)
                                       : sandbox::tokens::KeyFromHex(signing_hex);
  if (!signing) {
    std::cerr << "signing key: " << signing.error().Message() << "\n";
    return 2;
  }
  auto ep = [&]() -> std::optional<boost::asio::ip::tcp::endpoint> {
    auto pos = listen.rfind(':');
    if (pos == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(listen.substr(0, pos), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(listen.substr(pos + 1))));
  }();
  if (!ep) {
    std::cerr << "invalid --listen " << listen << "\n";
    return 2;
  }
  sandbox::gateway::Options opts;
  opts.Listen = *ep;
  opts.CertFile = cert;
  opts.KeyFile = key;
  opts.SigningKey = *signing;
  opts.SessionTickets = !no_tickets;
  for (const auto& h : hosts) {
    auto eq = h.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == h.size()) {
      std::cerr << "invalid --host " << h << " (want name=address[:port])\n";
      return 2;
    }
    opts.Hosts[h.substr(0, eq)] = h.substr(eq + 1);
  }
  auto gw = sandbox::gateway::Start(std::move(opts));
  if (!gw) {
    std::cerr << gw.error().Message() << "\n";
    return 1;
  }
  logging::Info().Str("addr", (*gw)->Endpoint().address().to_string()).Int("port", (*gw)->Endpoint().port())
      .Msg("gateway listening");
  int sig = 0;
  sigwait(&set, &sig);
  (*gw)->Close();
  return 0;
}
