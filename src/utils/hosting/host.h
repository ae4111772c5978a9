// Host: starts a list of services in registration order and stops them in
// reverse, turning a service that throws into an error instead of a crash.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "utils/errors/errors.h"

namespace hosting {

// Start and Stop report failure only by throwing; the Host's guard turns the
// exception into an error.
class ILifecycleService {
 public:
  virtual ~ILifecycleService() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class lifecycleFunc final : public ILifecycleService {
 public:
  lifecycleFunc(std::function<void()> start, std::function<void()> stop)
      : start_(std::move(start)), stop_(std::move(stop)) {}
  void Start() override {
    if (start_) start_();
  }
  void Stop() override {
    if (stop_) stop_();
  }

 private:
  std::function<void()> start_, stop_;
};

// Not synchronised: services are registered during start-up on one thread and
// Start/Stop are called by one owner.
class Host {
 public:
  void AddLifecycleService(std::shared_ptr<ILifecycleService> service);
  void AddLifecycleFunc(std::function<void()> start, std::function<void()> stop);

  // Every service is started (stopped), even after a failure; the result
  // joins all failures in order.
  errors::Error Start();
  errors::Error Stop();

  size_t Size() const { return services_.size(); }

 private:
  std::vector<std::shared_ptr<ILifecycleService>> services_;
};

// The readable (demangled) name of a type, as the guard reports it.
std::string ReadableTypeName(const std::type_info& type);

}  // namespace hosting
