// The tunnel client alone on a loopback port, for the benchmarks: targets on
// the ports given with --managed go through the gateway, the rest directly.
// GATEWAY may list several gateways, comma-separated, preferred first.
//   bench-tunnel-socks PORT GATEWAY(host:port[,host:port...]) CA_FILE TICKET [MANAGED_PORT...]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/tunnel_client.h"
#include "utils/runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bench-tunnel-socks PORT GATEWAY CA_FILE TICKET [MANAGED_PORT...]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::set<std::string> managed(argv + 5, argv + argc);
  std::vector<std::string> gateways;
  std::stringstream list(argv[2]);
  for (std::string g; std::getline(list, g, ',');) gateways.push_back(g);
  std::ifstream ca(argv[3]);
  std::stringstream pem;
  pem << ca.rdbuf();
  tunnel::TunnelClientOptions o;
  o.Ticket = argv[4];
  o.RootCAs = certpool::CertPool::FromPems({pem.str()});
  o.Ruler = [managed, gateways](const std::string&, const std::string& port) {
    if (managed.count(port)) return std::tuple{true, gateways, std::string()};
    return std::tuple{false, std::vector<std::string>{}, std::string()};
  };
  auto client = tunnel::TunnelClient::New(std::move(o));
  auto acc = std::make_shared<boost::asio::ip::tcp::acceptor>(
      runtime::Executor(),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(std::stoi(argv[1]))));
  auto queue = events::MakeQueue<tunnel::TunnelMsg>(10);
  runtime::Spawn(client->Serve(acc, queue));
  // The queue is a parameter, not a capture: the lambda object is gone once
  // the coroutine first suspends.
  runtime::Spawn([](events::Queue<tunnel::TunnelMsg> q) -> boost::asio::awaitable<void> {
    for (;;) {
      auto [ec, m] = co_await q->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      std::cerr << "msg " << m.Code << " " << m.Msg << " " << m.Err.Message() << "\n";
    }
  }(queue));
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
