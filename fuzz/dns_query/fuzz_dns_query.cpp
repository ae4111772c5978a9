// Feeds arbitrary datagrams to the DNS server's request handler and checks
// what every reply must satisfy: a dropped datagram gets nothing; a reply
// echoes the ID and is a response; only a managed A answer may be larger
// than the datagram, and then by exactly one answer record.
#include <cstdint>
#include <cstdlib>

#include "dns/handler.h"

namespace {

// Names of odd length are managed; every third of them has no IPv4 address.
dns::NameInfo lookup(std::string_view name) {
  dns::NameInfo info;
  if (name.size() % 2 == 1) {
    info.managed = true;
    if (name.size() % 3 != 0) info.a = std::array<uint8_t, 4>{198, 18, 0, static_cast<uint8_t>(name.size())};
  }
  return info;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dns::Lookup kLookup = lookup;
  static dns::Request req;
  static std::vector<uint8_t> reply;
  std::span<const uint8_t> datagram(data, size);
  auto verdict = dns::HandleRequest(datagram, kLookup, req, reply);
  if (verdict == dns::Verdict::kDrop) {
    check(size < dns::kHeaderSize || (data[2] & 0x80));
    return 0;
  }
  check(reply.size() >= dns::kHeaderSize);
  check(reply[0] == data[0] && reply[1] == data[1]);
  check(reply[2] & 0x80);
  check((reply[2] & 0x78) == (data[2] & 0x78));
  bool answered = reply[7] == 1;
  if (answered) {
    check(verdict == dns::Verdict::kReply && req.hasQuestion && req.qtype == dns::kTypeA);
    check(reply.size() == dns::kHeaderSize + req.question.size() + 16);
  } else {
    check(reply.size() <= size);
  }
  if (req.hasQuestion && verdict != dns::Verdict::kReply) {
    check(req.question.data() >= data && req.question.data() + req.question.size() <= data + size);
    check(!req.name.empty() && req.name.back() == '.');
  }
  return 0;
}
