// Router and Dns: the child's IRouter and IDns. The routing table and the
// local DNS server stay in the parent; these reach them over its
// IpcParentService.
#pragma once

#include <memory>

#include "dns/dns.h"
#include "ipcs/ipc_child.h"
#include "routing/router.h"

namespace ipcs {

class Router final : public routing::IRouter {
 public:
  explicit Router(std::shared_ptr<IpcChild> child) : child_(std::move(child)) {}
  // No options (all unspecified) when the parent cannot be asked.
  routing::RouteOptions GetOptions() const override;
  // Empty when the parent cannot be asked.
  std::vector<std::string> GetUnmanagedIps() const override;
  events::EventEmitter<routing::UnmanagedIpsUpdatedEvent>& UnmanagedIpsUpdated() override {
    return child_->UnmanagedIpsUpdatedEvent;
  }

 private:
  std::shared_ptr<IpcChild> child_;
};

class Dns final : public dns::IDns {
 public:
  explicit Dns(std::shared_ptr<IpcChild> child) : child_(std::move(child)) {}
  errors::Error Start() override;
  // On a pool thread (the network-change listener) the call goes out
  // without waiting for its answer.
  void ConfigureFromSystem() override;

 private:
  std::shared_ptr<IpcChild> child_;
};

}  // namespace ipcs
