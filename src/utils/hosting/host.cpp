/*
 * Runs every service's start or stop behind a guard that turns whatever is thrown into an error
 * naming the service, then joins the outcomes into one result. One failing service therefore never
 * keeps the next from its turn.
 */
#include "utils/hosting/host.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace hosting {

// The demangler allocates its result with malloc, hence std::free as the deleter. If it fails, the
// raw name is returned.
std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && name) return name.get();
  return type.name();
}

namespace {

errors::Error guard(ILifecycleService& service, bool start) {
  errors::Error cause;
  try {
    if (start) {
      service.Start();
    } else {
      service.Stop();
    }
    return {};
  } catch (const errors::Error& e) {
    cause = e;
  } catch (const std::exception& e) {
    cause = errors::Error::Plain(e.what());
  } catch (...) {
    cause = errors::Error::Plain("unknown failure");
  }
  // typeid on a reference to a polymorphic class gives the dynamic type, so the message names the
  // concrete service, not the interface.
  std::string msg = std::string("failed to ") + (start ? "start" : "stop") + " hosted service " +
                    ReadableTypeName(typeid(service)) + ", unhandled panic";
  return errors::Error::Wrap(cause, msg);
}

}  // namespace

void Host::AddLifecycleService(std::shared_ptr<ILifecycleService> service) {
  services_.push_back(std::move(service));
}

void Host::AddLifecycleFunc(std::function<void()> start, std::function<void()> stop) {
  services_.push_back(std::make_shared<lifecycleFunc>(std::move(start), std::move(stop)));
}

errors::Error Host::Start() {
  std::vector<errors::Error> failures;
  for (auto& s : services_) failures.push_back(guard(*s, true));
  return errors::Error::Join(failures);
}

errors::Error Host::Stop() {
  std::vector<errors::Error> failures;
  // Services whose start failed are stopped too, as no record is kept of which ones succeeded.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) failures.push_back(guard(**it, false));
  return errors::Error::Join(failures);
}

}  // namespace hosting
