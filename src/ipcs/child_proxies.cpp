/*
 * Presents calls to the parent process as ordinary blocking methods. Queries that fail are logged
 * and answered with an empty value, while a failed Start returns its error to the caller.
 */
#include "ipcs/child_proxies.h"

#include <future>

#include "logging/log.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"

namespace ipcs {

namespace asio = boost::asio;
using errors::Error;
using google::protobuf::Empty;

namespace {

// Waits for a call to the parent. The proxies' callers are blocking by
// contract; one on a pool thread waits from a thread of its own so that
// the pool's other threads carry the call.
template <class T>
T wait(asio::awaitable<T> call) {
  if (!runtime::InPool()) return runtime::BlockOn(std::move(call));
  // Capturing call by reference works because get() blocks until the lambda is done with it; it
  // also rethrows what the call threw.
  return std::async(std::launch::async, [&call] { return runtime::BlockOn(std::move(call)); }).get();
}

std::optional<asio::ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

routing::RouteOptions Router::GetOptions() const {
  auto r = wait(child_->Parent().RouterGetOptions(Empty()));
  if (!r.ok()) {
    logging::Error().Err(r.error()).Msg("failed to get options");
    return {};
  }
  routing::RouteOptions o;
  o.ManagedDomain = r->manageddomain();
  // Each text is parsed on its own: one that does not parse leaves its field at the default and
  // the others are still filled.
  if (auto p = nets::ParsePrefix(r->fakeipsubnet())) o.FakeIpSubnet = *p;
  if (auto a = parseAddress(r->fakelocalip())) o.FakeLocalIp = *a;
  if (auto a = parseAddress(r->fakednsip())) o.FakeDnsIp = *a;
  return o;
}

std::vector<std::string> Router::GetUnmanagedIps() const {
  auto r = wait(child_->Parent().RouterGetUnmanagedIps(Empty()));
  if (!r.ok()) {
    logging::Error().Err(r.error()).Msg("failed to get unmanaged ips");
    return {};
  }
  return {r->unmanagedips().begin(), r->unmanagedips().end()};
}

Error Dns::Start() {
  auto r = wait(child_->Parent().DnsStart(Empty()));
  return r.ok() ? Error() : r.error();
}

void Dns::ConfigureFromSystem() {
  // The client is a parameter, not a capture, so it lives in the coroutine frame after a spawned
  // call has outlasted this method.
  auto call = [](vyr::ipc::IpcParentServiceClient parent) -> asio::awaitable<void> {
    auto r = co_await parent.DnsConfigureFromSystem(Empty());
    if (!r.ok()) logging::Error().Err(r.error()).Msg("failed to configure dns from system");
  };
  if (runtime::InPool()) {
    runtime::Spawn(call(child_->Parent()));
    return;
  }
  runtime::BlockOn(call(child_->Parent()));
}

}  // namespace ipcs
