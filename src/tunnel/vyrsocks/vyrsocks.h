// The byte-level tunnel protocol: the SOCKS5 subset spoken to applications,
// the ticket exchange that opens a gateway connection, the UDP datagram
// header, and the counting relay.
//
// Parsers are engines without I/O (bytes in, a value, an error or "need more
// bytes" out); the VyrConn operations are thin coroutines that move bytes
// from the stream into a StepReader and ask the engine what comes next, so
// each step reads exactly the bytes it needs and never consumes application
// data that follows a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tunnel/vyrsocks/stream.h"
#include "utils/errors/errors.h"

namespace vyrsocks {

constexpr size_t kStepBufferSize = 256;
// What a busy relay direction reads into at once. Towards a gateway one
// read becomes 16 TLS records sent in one go: a relayed megabyte costs 4
// receives and 4 sends rather than 16 of each. Only busy directions hold
// one; a quiet one gives it back.
constexpr size_t kRelayBufferSize = 262144;
// What an idle relay direction holds: reads go here until one fills it.
constexpr size_t kRelayFirstReadSize = 1024;
constexpr size_t kUDPReceiveBufferSize = 2096;
constexpr size_t kMaxTicketLength = 255;

struct ConnectRequest {
  std::string Addr;         // dotted-decimal IPv4 or the domain name as sent
  std::string Port;         // decimal
  std::string ConnectType;  // "connect", "bind" or "udp"
  std::string MetaData;     // the request's bytes as read, version to port
};

struct UDPRequest {
  std::string Addr;
  uint16_t Port = 0;
  boost::asio::ip::udp::endpoint ClientAddr;
  std::string OriginData;
  std::optional<std::string> Key;  // absent when the flag is 0 or the key is empty
};

// ---- engines ---------------------------------------------------------------

// An engine's answer when the bytes so far end inside the message: the
// message is at least `total` bytes long, and `step` names the step that
// needs them (the context of a read failure).
struct Need {
  size_t total = 0;
  const char* step = "";
};

template <class T>
using Step = std::variant<T, Need, errors::Error>;

// The greeting: VER NMETHODS METHODS. Yields the greeting's length.
Step<size_t> ParseGreeting(std::span<const uint8_t> bytes);
// The request: VER CMD RSV ATYP DST.ADDR DST.PORT. MetaData is left empty;
// the caller fills it from the consumed prefix.
Step<ConnectRequest> ParseRequestBytes(std::span<const uint8_t> bytes);
// The ticket reply 05 S: S, or 0 when the pair is not 05 S.
uint8_t TicketStatus(std::span<const uint8_t, 2> reply);

// One whole datagram from an application or a gateway's first datagram.
errors::Result<UDPRequest> ParseUDPDatagram(std::span<const uint8_t> datagram,
                                             const boost::asio::ip::udp::endpoint& source);
// The header and payload for `address`. An IPv4-mapped IPv6 address counts as
// IPv4; an address with no IPv4 form fails, since the header written here
// names only IPv4 targets. A present key, even empty, sets the key flag.
errors::Result<std::string> GenUDPRequest(const boost::asio::ip::udp::endpoint& address, std::string_view payload,
                                          const std::optional<std::string_view>& key);

constexpr std::array<uint8_t, 10> AcceptBytes() { return {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}; }
constexpr std::array<uint8_t, 10> RejectBytes() { return {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}; }
std::string UDPReplyBytes(const boost::asio::ip::udp::endpoint& relay);
// 05 L ticket; fails when the ticket does not fit its length byte.
errors::Result<std::string> TicketReqBytes(std::string_view ticket);

// ---- I/O -------------------------------------------------------------------

// Takes steps of fixed size from a stream into one fixed buffer; a step that
// would run past the buffer fails without reading. From a stream that can
// take bytes back it reads ahead as far as the buffer allows and, once the
// message is complete, gives back what follows it; from any other stream it
// reads exactly each step.
class StepReader {
 public:
  explicit StepReader(Stream& src) : src_(src) {}
  ~StepReader() { giveBack(); }
  StepReader(const StepReader&) = delete;
  StepReader& operator=(const StepReader&) = delete;
  boost::asio::awaitable<errors::Result<std::span<const uint8_t>>> Read(size_t n);
  boost::asio::awaitable<errors::Result<std::span<const uint8_t>>> ReadRemain();
  std::span<const uint8_t> Consumed() const { return {buf_.data(), consumed_}; }

  // Runs an engine until it yields a value or an error, reading what it needs.
  template <class T>
  boost::asio::awaitable<errors::Result<T>> Run(Step<T> (*engine)(std::span<const uint8_t>)) {
    for (;;) {
      Step<T> r = engine(Consumed());
      if (auto* v = std::get_if<T>(&r)) {
        giveBack();
        co_return std::move(*v);
      }
      if (auto* e = std::get_if<errors::Error>(&r)) co_return *e;
      Need need = std::get<Need>(r);
      auto got = co_await Read(need.total - consumed_);
      if (!got) co_return errors::Error::Wrap(got.error(), need.step);
    }
  }

 private:
  void giveBack();

  Stream& src_;
  size_t consumed_ = 0;
  size_t have_ = 0;  // bytes in buf_, consumed or read ahead
  std::array<uint8_t, kStepBufferSize> buf_;
};

// A relay's counter of bytes read; shared by every connection of a client.
using Counter = std::shared_ptr<std::atomic<int64_t>>;

// One side of a relayed connection. A cheap handle: copies share the stream.
struct VyrConn {
  std::shared_ptr<Stream> conn;
  // When present and empty, the relay stores the protocol label of the data
  // read from this side.
  std::shared_ptr<std::string> ProtocolType;
  // When present, every count of bytes read from this side is added to it.
  Counter Out;
  // The same for this one connection's own count (the connection table).
  Counter Tally;

  boost::asio::awaitable<errors::Error> AuthReply();
  boost::asio::awaitable<errors::Result<ConnectRequest>> ParseRequest();
  boost::asio::awaitable<errors::Error> Accept();
  boost::asio::awaitable<errors::Error> Reject();
  boost::asio::awaitable<errors::Error> UDPReply(boost::asio::ip::udp::endpoint relay);
  // Fails without writing when the ticket is longer than 255 bytes.
  boost::asio::awaitable<errors::Error> TicketReq(std::string ticket);
  // The status byte S of the reply 05 S, or 0 when refused or unreadable.
  boost::asio::awaitable<uint8_t> ReadTicketReply();
  // The same, telling a reply that never came (the gateway's failure) from a
  // refusal (status 0).
  boost::asio::awaitable<errors::Result<uint8_t>> ReadTicketStatus();
  boost::asio::awaitable<errors::Error> Write(std::string bytes);

  // Relays both ways between this side and `other` in two tasks on `ex`,
  // which must be the strand that owns both streams, and returns at once.
  // When either direction ends, its task closes both sides and then runs
  // `done` (so `done` runs once per direction).
  void Forwarding(VyrConn other, boost::asio::any_io_executor ex, std::function<void()> done = {}) const;
  // The same relay, with this side's direction (from this side to `other`)
  // run by the calling coroutine, which must be on the strand that owns both
  // streams; returns once that direction ended. One task start fewer than
  // Forwarding: a short-lived connection gets under way with one hand-over
  // between threads less.
  boost::asio::awaitable<void> Relay(VyrConn other, std::function<void()> done = {}) const;

  void Close() const {
    if (conn) conn->Close();
  }
};

struct CopyResult {
  int64_t written = 0;
  errors::Error err;
};

// Relays one direction until end of stream (no error) or a failure. Without
// a given buffer, reads go to a small one until one fills it and then to a
// big one (kRelayBufferSize), which goes back as soon as nothing more is
// waiting (on streams that can tell; others keep it): an idle direction holds
// no big buffer, a busy one reads up to 64 KiB at a time, which halves the
// system calls and TLS writes per megabyte against 32 KiB.
boost::asio::awaitable<CopyResult> copyBuffer(VyrConn dst, VyrConn src, std::span<uint8_t> buffer = {});

// Payload of the error of a failed receive (as opposed to a bad datagram).
struct ReceiveFailure {
  ErrorCode ec;
};

// Receives one datagram (at most 2096 bytes; a longer one is reported and
// dropped, never cut) and parses it.
boost::asio::awaitable<errors::Result<UDPRequest>> ParseUDPRequest(
    std::shared_ptr<boost::asio::ip::udp::socket> socket);

errors::Error FromCode(const ErrorCode& ec);

}  // namespace vyrsocks
