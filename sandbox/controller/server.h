// Runs the sandbox controller: the gRPC service (plaintext or TLS), the
// authorize page, and the watch on the settings file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "sandbox/controller/config.h"
#include "sandbox/controller/controller.h"
#include "utils/errors/errors.h"

namespace sandbox::controller {

struct ServeOptions {
  // The settings file to watch; "" watches nothing.
  std::string configPath;
  std::chrono::milliseconds pollInterval{200};
  Controller::Clock now;
};

class Running {
 public:
  virtual ~Running() = default;
  virtual int GrpcPort() const = 0;
  virtual int AuthorizePort() const = 0;
  virtual std::shared_ptr<Controller> Service() const = 0;
  // Stops serving and watching; open calls end.
  virtual void Stop() = 0;
};

// Binds both listeners (failing when either cannot be bound or the TLS
// files do not load) and serves on the shared task pool.
errors::Result<std::shared_ptr<Running>> Start(Config cfg, ServeOptions options);

}  // namespace sandbox::controller
