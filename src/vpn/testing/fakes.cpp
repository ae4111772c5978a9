/*
 * In-memory doubles for the device, the platform, the router and the DNS server, for tests that
 * run without a real adapter. Packets flow two ways through the device: injected ones queue until
 * a blocking read takes them, and written ones pile up for the test to inspect. The platform logs
 * its operations as text lines in call order and answers with results the test set beforehand. The
 * router hands back stored settings, and the DNS double only counts calls. Each class guards its
 * stored state with its own mutex.
 */
#include "vpn/testing/fakes.h"

namespace vpn::testing {

// ---- FakeDevice -----------------------------------------------------------------

errors::Result<size_t> FakeDevice::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
  // Closing wins over queued packets: whatever is still in in_ at that moment is never delivered.
  if (closed_) return ErrDeviceClosed();
  auto p = std::move(in_.front());
  in_.pop_front();
  // A packet longer than buf is cut and its tail lost, since it has already left the queue: 1500
  // bytes read into 1000 return 1000.
  size_t n = std::min(p.size(), buf.size());
  std::copy_n(p.begin(), n, buf.begin());
  return n;
}

errors::Error FakeDevice::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrDeviceClosed();
  out_.emplace_back(packet.begin(), packet.end());
  return {};
}

errors::Error FakeDevice::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before the wake-up so that a blocked Read sees it and returns. Only the first call reports
  // closeError, and the device counts as closed even then; later calls succeed.
  closed_ = true;
  cv_.notify_all();
  return closeError;
}

void FakeDevice::Inject(std::vector<uint8_t> packet) {
  std::lock_guard lock(mu_);
  in_.push_back(std::move(packet));
  cv_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeDevice::Written() {
  std::lock_guard lock(mu_);
  // A copy of everything written so far; nothing is cleared, so a later call returns the earlier
  // packets again.
  return out_;
}

bool FakeDevice::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- FakePlatform ---------------------------------------------------------------

void FakePlatform::record(std::string line) {
  // Takes mu_ itself, so callers must not hold it; OpenDevice locks only after this returns.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

errors::Result<std::shared_ptr<Device>> FakePlatform::OpenDevice(const std::string& name) {
  record("OpenDevice " + name);
  // A failed open is still logged, but last_ keeps the previous device.
  if (openError) return openError;
  auto d = std::make_shared<FakeDevice>();
  std::lock_guard lock(mu_);
  last_ = d;
  return std::shared_ptr<Device>(d);
}

errors::Result<uint64_t> FakePlatform::InterfaceLuid(const std::string& name) {
  record("InterfaceLuid " + name);
  if (luidError) return luidError;
  return luid;
}

errors::Error FakePlatform::SetUnicastAddress(uint64_t nic, const std::string& ip, int prefixLength) {
  record("SetUnicastAddress " + std::to_string(nic) + " " + ip + "/" + std::to_string(prefixLength));
  return {};
}

errors::Error FakePlatform::SetDns(uint64_t nic, const std::string& server, const std::string& domain) {
  record("SetDns " + std::to_string(nic) + " " + server + " " + domain);
  return {};
}

errors::Error FakePlatform::ConfigureInterface(uint64_t nic) {
  record("ConfigureInterface " + std::to_string(nic));
  // Runs without mu_ held, so the hook may call Calls() or other operations, and it runs even when
  // configureError is set.
  if (onConfigure) onConfigure();
  return configureError;
}

errors::Error FakePlatform::AllowListener(uint64_t nic, const std::string& localIp) {
  record("AllowListener " + std::to_string(nic) + " " + localIp);
  return allowError;
}

errors::Error FakePlatform::AddRoute(uint64_t nic, const std::string& ip, int metric) {
  record("AddRoute " + std::to_string(nic) + " " + ip + " " + std::to_string(metric));
  // Matched on the exact text of ip, whatever the nic or metric; DeleteRoute consults the same
  // set.
  if (refusedRoutes.contains(ip)) return errors::Error::New("route refused: " + ip);
  return {};
}

errors::Error FakePlatform::DeleteRoute(uint64_t nic, const std::string& ip, int metric) {
  record("DeleteRoute " + std::to_string(nic) + " " + ip + " " + std::to_string(metric));
  if (refusedRoutes.contains(ip)) return errors::Error::New("route refused: " + ip);
  return {};
}

void FakePlatform::FlushDnsCache() { record("FlushDnsCache"); }

std::vector<std::string> FakePlatform::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakePlatform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

size_t FakePlatform::Count(const std::string& prefix) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts lines that begin with prefix, so "AddRoute 1" also matches "AddRoute 12 ..."; end it
  // with a space to pin the number.
  for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::shared_ptr<FakeDevice> FakePlatform::LastDevice() {
  std::lock_guard lock(mu_);
  return last_;
}

// ---- FakeRouter -----------------------------------------------------------------

routing::RouteOptions FakeRouter::SandboxOptions() {
  routing::RouteOptions o;
  o.ManagedDomain = "corp.internal";
  o.FakeIpSubnet = *nets::ParsePrefix("100.80.0.0/16");
  o.FakeLocalIp = boost::asio::ip::make_address("100.80.0.100");
  o.FakeDnsIp = boost::asio::ip::make_address("100.80.0.1");
  return o;
}

routing::RouteOptions FakeRouter::GetOptions() const {
  std::lock_guard lock(mu_);
  return options_;
}

std::vector<std::string> FakeRouter::GetUnmanagedIps() const {
  std::lock_guard lock(mu_);
  return unmanaged_;
}

void FakeRouter::SetOptions(routing::RouteOptions o) {
  std::lock_guard lock(mu_);
  options_ = std::move(o);
}

void FakeRouter::SetUnmanaged(std::vector<std::string> ips) {
  std::lock_guard lock(mu_);
  unmanaged_ = std::move(ips);
}

// ---- FakeDns ----------------------------------------------------------------------

errors::Error FakeDns::Start() {
  std::lock_guard lock(mu_);
  // Counted before the result is known, so failed starts are included.
  ++starts_;
  return startError;
}

void FakeDns::ConfigureFromSystem() {
  std::lock_guard lock(mu_);
  ++configures_;
}

int FakeDns::starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

int FakeDns::configures() {
  std::lock_guard lock(mu_);
  return configures_;
}

}  // namespace vpn::testing
