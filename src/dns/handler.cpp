#include "dns/handler.h"

namespace dns {

Verdict HandleRequest(std::span<const uint8_t> datagram, const Lookup& lookup, Request& req,
                      std::vector<uint8_t>& reply) {
  switch (ParseRequest(datagram, req)) {
    case ParseStatus::kNotRequest:
      return Verdict::kDrop;
    case ParseStatus::kMalformed:
      WriteFormatError(datagram, reply);
      return Verdict::kReply;
    case ParseStatus::kOk:
      break;
  }
  if (req.opcode != kOpcodeQuery || !req.hasQuestion) {
    WriteReply(req, kRcodeNoError, nullptr, 0, reply);
    return Verdict::kReply;
  }
  auto info = lookup(TrimTrailingDots(req.name));
  if (!info.managed) {
    // The answer when no upstream can be reached: SERVFAIL, so that the
    // asking resolver tries its next server instead of caching "no address".
    WriteReply(req, kRcodeServFail, nullptr, 0, reply);
    return Verdict::kForward;
  }
  if (req.qtype == kTypeA && info.a) {
    WriteReply(req, kRcodeNoError, &*info.a, kManagedTtl, reply);
  } else {
    WriteReply(req, kRcodeNXDomain, nullptr, 0, reply);
  }
  return Verdict::kReply;
}

}  // namespace dns
