/*
 * Turns request bytes into a Request and builds reply bytes from it. ParseRequest walks the header
 * and the first question, checking lengths against the datagram before it reads, and leaves a view
 * of the question's bytes in the Request; WriteReply later copies that view behind a fresh header.
 * The datagram must therefore stay alive and unchanged until the reply is written.
 * WriteFormatError serves requests that could not be parsed, so it works from the raw header
 * alone.
 */
#include "dns/message.h"

#include <string_view>

namespace dns {

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void appendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      // The escape has a fixed width of three digits, zero-padded: a space (32) becomes \032.
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

ParseStatus ParseRequest(std::span<const uint8_t> msg, Request& out) {
  if (msg.size() < kHeaderSize) return ParseStatus::kNotRequest;
  uint8_t flags1 = msg[2];
  uint8_t flags2 = msg[3];
  if (flags1 & 0x80) return ParseStatus::kNotRequest;
  // out may still hold the previous request, so every field is reset before the next possible
  // return. The two returns above leave it untouched.
  out.id = MessageId(msg);
  out.opcode = (flags1 >> 3) & 0x0f;
  out.recursionDesired = flags1 & 0x01;
  out.checkingDisabled = flags2 & 0x10;
  out.hasQuestion = false;
  out.question = {};
  out.qtype = out.qclass = 0;
  out.name.clear();

  uint16_t qdcount = static_cast<uint16_t>(msg[4] << 8 | msg[5]);
  if (qdcount == 0) return ParseStatus::kOk;

  size_t pos = kHeaderSize;
  for (;;) {
    if (pos >= msg.size()) return ParseStatus::kMalformed;
    uint8_t len = msg[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if (len & 0xc0) return ParseStatus::kMalformed;  // a pointer or an obsolete label type
    if (pos + 1 + len > msg.size()) return ParseStatus::kMalformed;
    // Counts the name through this label plus one byte for the root label still to come. After
    // three 63-byte labels pos is 204, so a 61-byte label gives 204 + 1 + 61 + 1 - 12 = 255 and
    // passes, while 62 gives 256 and fails.
    if (pos + 1 + len + 1 - kHeaderSize > kMaxNameWire) return ParseStatus::kMalformed;
    appendLabelText(out.name, msg.subspan(pos + 1, len));
    out.name.push_back('.');
    pos += 1 + len;
  }
  if (out.name.empty()) out.name = ".";
  if (pos + 4 > msg.size()) return ParseStatus::kMalformed;
  out.qtype = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
  out.qclass = static_cast<uint16_t>(msg[pos + 2] << 8 | msg[pos + 3]);
  pos += 4;
  out.question = msg.subspan(kHeaderSize, pos - kHeaderSize);
  out.hasQuestion = true;
  return ParseStatus::kOk;
}

void WriteReply(const Request& req, uint8_t rcode, const std::array<uint8_t, 4>* a, uint32_t ttl,
                std::vector<uint8_t>& out) {
  bool answer = a != nullptr && req.hasQuestion;
  // Zeroing leaves the authority and additional counts at 0. out must not be the buffer that
  // req.question views, because this overwrites it before the copy below.
  out.assign(kHeaderSize, 0);
  put16(out, 0, req.id);
  uint8_t flags1 = 0x80 | static_cast<uint8_t>((req.opcode & 0x0f) << 3);
  uint8_t flags2 = rcode & 0x0f;
  if (req.opcode == kOpcodeQuery) {
    if (req.recursionDesired) flags1 |= 0x01;
    if (req.checkingDisabled) flags2 |= 0x10;
  }
  out[2] = flags1;
  out[3] = flags2;
  put16(out, 4, req.hasQuestion ? 1 : 0);
  put16(out, 6, answer ? 1 : 0);
  if (!req.hasQuestion) return;
  out.insert(out.end(), req.question.begin(), req.question.end());
  if (!answer) return;
  // clang-format off
  const uint8_t rr[] = {
      0xc0, 0x0c,  // owner: the question's name, right after the header
      0x00, 0x01,  // A
      0x00, 0x01,  // IN
      static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
      static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl),
      0x00, 0x04,
      (*a)[0], (*a)[1], (*a)[2], (*a)[3],
  };
  // clang-format on
  out.insert(out.end(), std::begin(rr), std::end(rr));
}

void WriteFormatError(std::span<const uint8_t> msg, std::vector<uint8_t>& out) {
  out.assign(kHeaderSize, 0);
  out[0] = msg[0];
  out[1] = msg[1];
  // 0x78 keeps the four opcode bits in place and drops recursion-desired: 0x11 becomes 0x90.
  out[2] = static_cast<uint8_t>(0x80 | (msg[2] & 0x78));
  out[3] = kRcodeFormErr;
}

std::string_view TrimTrailingDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace dns
