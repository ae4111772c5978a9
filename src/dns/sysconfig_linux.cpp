#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dns/sysconfig.h"
#include "dns/upstreams.h"

namespace dns {

namespace {

// systemd-resolved keeps this file, listing its upstream servers, only while
// it runs; /etc/resolv.conf then usually names resolved's own stub on
// loopback, which forwarding must never go to.
constexpr const char* kResolvedUpstreams = "/run/systemd/resolve/resolv.conf";
constexpr const char* kResolvConf = "/etc/resolv.conf";

errors::Result<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error::New(std::string("open ") + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

errors::Result<SystemDnsConfig> ReadSystemDnsConfig() {
  auto text = readFile(kResolvedUpstreams);
  if (!text.ok()) text = readFile(kResolvConf);
  if (!text.ok()) return text.error();
  SystemDnsConfig cfg;
  cfg.Servers = ParseResolvConf(*text);
  return cfg;
}

}  // namespace dns
