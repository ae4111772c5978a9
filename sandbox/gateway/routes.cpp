/*
 * Builds a table from host names and addresses to dial targets, and follows it for each request.
 * FromConfig fills the table through Add, and later Add calls replace its entries. Target walks
 * the entries hop by hop, then refuses a result inside the fake subnet. Writing and reading both
 * go through keyOf, so different spellings of one host meet in one entry.
 */
#include "gateway/routes.h"

#include <boost/asio/ip/address.hpp>

#include <cstring>

#include "utils/nets/hostnames.h"

namespace sandbox::gateway {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> addressOf(const std::string& host) {
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The settings hold a fake address as its 4 or 16 bytes.
std::optional<std::string> fakeAddress(const std::string& bytes) {
  if (bytes.size() == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return ip::address_v4(b).to_string();
  }
  if (bytes.size() == 16) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return ip::address_v6(b).to_string();
  }
  return std::nullopt;
}

}  // namespace

std::string Routes::keyOf(const std::string& host) {
  if (auto a = addressOf(host)) return a->to_string();
  return nets::CanonicalHost(host);
}

Routes Routes::FromConfig(const controller::Config& cfg) {
  Routes r;
  r.fakeSubnet_ = nets::ParsePrefix(cfg.fakeIpSubnet);
  for (const auto& d : cfg.destinations) {
    auto fake = fakeAddress(d.fakeIp);
    if (!d.address.empty()) {
      for (const auto& alias : d.aliases) r.Add(alias, d.address);
      if (fake) r.Add(*fake, d.address);
      continue;
    }
    if (!fake) continue;
    for (const auto& alias : d.aliases) {
      if (!addressOf(alias)) {
        r.Add(*fake, alias);
        break;
      }
    }
  }
  return r;
}

void Routes::Add(const std::string& name, const std::string& to) {
  if (auto hp = nets::SplitHostPort(to)) {
    to_[keyOf(name)] = To{hp->first, hp->second};
  } else {
    to_[keyOf(name)] = To{to, ""};
  }
}

std::optional<std::string> Routes::Target(const std::string& host, const std::string& port) const {
  std::string h = host, p = port;
  // A fake address may lead to a name that itself leads on; the bound
  // stops a loop written into the settings.
  for (int hop = 0; hop < 8; ++hop) {
    auto it = to_.find(keyOf(h));
    if (it == to_.end()) break;
    h = it->second.host;
    // The last port named along the chain wins; an entry without one leaves the port unchanged.
    if (!it->second.port.empty()) p = it->second.port;
  }
  // Checked after the walk, so a name that ends at a fake address is refused too.
  if (auto a = addressOf(h); a && fakeSubnet_ && fakeSubnet_->Contains(*a)) return std::nullopt;
  return nets::JoinHostPort(h, p);
}

}  // namespace sandbox::gateway
