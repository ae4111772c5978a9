// varnell-sandbox-controller: a local controller for trying the client and
// for end-to-end tests.
//
//   varnell-sandbox-controller --config sandbox/controller/controller.example.conf
#include <CLI/CLI.hpp>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <future>

#include "logging/log.h"
#include "sandbox/controller/server.h"
#include "utils/runtime/runtime.h"

// Exits with 2 when the settings cannot be loaded, 1 when serving cannot start, and 0 after SIGINT
// or SIGTERM.
int main(int argc, char** argv) {
  CLI::App app{"Varnell sandbox controller"};
  std::string configPath;
  app.add_option("-c,--config", configPath, "settings file")->required();
  CLI11_PARSE(app, argc, argv);

  auto cfg = sandbox::controller::LoadConfig(configPath);
  if (!cfg.ok()) {
    std::fprintf(stderr, "varnell-sandbox-controller: %s\n", cfg.error().Message().c_str());
    return 2;
  }
  // Read now, because cfg is moved from on the next line.
  bool tls = !cfg->tlsCert.empty();
  // The file is polled every 200 ms. The null clock makes Start use the system time plus the
  // configured skew.
  auto running = sandbox::controller::Start(std::move(cfg.value()), {configPath, std::chrono::milliseconds(200), nullptr});
  if (!running.ok()) {
    std::fprintf(stderr, "varnell-sandbox-controller: %s\n", running.error().Message().c_str());
    return 1;
  }
  auto srv = running.value();
  logging::Info()
      .Int("grpcPort", srv->GrpcPort())
      .Int("authorizePort", srv->AuthorizePort())
      .Bool("tls", tls)
      .Msg("sandbox controller serving");
  // Gives a calling script the real ports, which matter when the settings ask for port 0. Without
  // the flush the line could sit in the buffer of a piped stdout.
  std::printf("grpc %d authorize %d\n", srv->GrpcPort(), srv->AuthorizePort());
  std::fflush(stdout);

  std::promise<void> stop;
  boost::asio::signal_set signals(runtime::Executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  srv->Stop();
  return 0;
}
