// The slice of the DNS wire format (RFC 1035) the local server needs: the
// header and first question of a request, and replies built from them. An
// engine without I/O: bytes in, bytes out.
//
// Requests are never re-encoded: the first question is copied into the reply
// byte for byte, so the owner name of an answer is exactly the name as asked
// (letter case and trailing dot included). Forwarded requests and upstream
// replies are passed on unchanged and need no parsing beyond the header ID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
// Longest name in wire form, root label included.
inline constexpr size_t kMaxNameWire = 255;

// The parts of a request the server reads.
struct Request {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool recursionDesired = false;
  bool checkingDisabled = false;
  bool hasQuestion = false;
  // The first question (name, type, class) as received; empty without one.
  std::span<const uint8_t> question;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  // The question's name in presentation form with its trailing dot
  // ("app.corp.example."; the root is "."). A dot or backslash inside a
  // label is escaped with a backslash, other bytes outside printable ASCII
  // as \DDD, so a label holding a dot never reads as two labels.
  std::string name;
};

enum class ParseStatus {
  kOk,
  kNotRequest,  // shorter than a header, or a response: not to be answered
  kMalformed,   // a request whose first question cannot be read
};

// Reads the header and the first question of msg into out (whose string
// capacity is reused). Anything after the first question is not examined.
// The first question's name may not use compression: nothing precedes it
// that a pointer could refer to, so a pointer there is malformed.
ParseStatus ParseRequest(std::span<const uint8_t> msg, Request& out);

// Writes into out (replacing its contents) the reply to req: same ID and
// opcode, response flag set, recursion-desired and checking-disabled copied
// for a standard query, authoritative and recursion-available clear, the
// given response code, the first question when there is one, and an A
// record for it when `a` is given (owner = the question's name, class IN).
void WriteReply(const Request& req, uint8_t rcode, const std::array<uint8_t, 4>* a, uint32_t ttl,
                std::vector<uint8_t>& out);

// A header-only FORMERR reply echoing the ID and opcode of msg (which must
// hold at least a header).
void WriteFormatError(std::span<const uint8_t> msg, std::vector<uint8_t>& out);

// The ID of a message that holds at least two bytes.
inline uint16_t MessageId(std::span<const uint8_t> msg) {
  return static_cast<uint16_t>(msg[0] << 8 | msg[1]);
}

// The name in presentation form without its trailing dots ("." gives "").
std::string_view TrimTrailingDots(std::string_view name);

}  // namespace dns
