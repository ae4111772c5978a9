/*
 * Speaks a SOCKS5-style protocol with a ticket exchange, and relays bytes between two streams.
 * Parsing is kept apart from I/O: the engines look only at the bytes held so far and answer with a
 * value, an error or a Need, while StepReader fetches bytes from the stream for them. On a
 * connection the greeting is read before the request, as both come off the same stream in that
 * order. A relay then runs one copy loop per direction, and the first to end closes both streams.
 * UDP datagrams arrive whole, so their parser fails where the stream engines would ask for more.
 */
#include "tunnel/vyrsocks/vyrsocks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

#include "tunnel/classification/classification.h"

namespace vyrsocks {

namespace asio = boost::asio;
using asio::ip::udp;
using errors::Error;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads four bytes unchecked; the callers have made sure of at least 8 before passing the address
// at offset 4.
std::string dotted(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// High byte first: 0x01 0xBB gives (1 << 8) | 187 = 443.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putBe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

// Success maps to the empty Error, so callers can return the result of a write through this
// without testing it first.
Error FromCode(const ErrorCode& ec) {
  if (!ec) return {};
  return Error::New(ec.message());
}

// ---- engines ---------------------------------------------------------------

Step<size_t> ParseGreeting(std::span<const uint8_t> b) {
  // A Need gives the length wanted counted from the start of the message, not how much is missing.
  // The greeting 05 02 00 02 asks for 2, then for 2 + 2 = 4, and returns 4.
  if (b.size() < 2) return Need{2, "reading header"};
  if (b[0] != 5) return Error::New("invalid socks version");
  size_t total = 2 + size_t{b[1]};
  if (b.size() < total) return Need{total, "reading methods"};
  return total;
}

// Keeps no state between calls: each call checks again from the first byte, so it must be given
// the message from its start. A request for the host name "a.io" asks in turn for 4, 5, 5 + 4 = 9
// and 9 + 2 = 11 bytes.
Step<ConnectRequest> ParseRequestBytes(std::span<const uint8_t> b) {
  if (b.size() < 4) return Need{4, "read header"};
  if (b[0] != 5) return Error::New("invalid ver/cmd");
  ConnectRequest req;
  switch (b[1]) {
    case 3: req.ConnectType = "udp"; break;
    case 2: req.ConnectType = "bind"; break;
    default: req.ConnectType = "connect"; break;  // no command is refused
  }
  size_t addr_end = 0;
  switch (b[3]) {
    case 1:
      if (b.size() < 8) return Need{8, "invalid ipv4"};
      req.Addr = dotted(&b[4]);
      addr_end = 8;
      break;
    case 3: {
      if (b.size() < 5) return Need{5, "invalid hostname"};
      size_t n = b[4];
      if (b.size() < 5 + n) return Need{5 + n, "invalid hostname"};
      req.Addr.assign(reinterpret_cast<const char*>(&b[5]), n);
      addr_end = 5 + n;
      break;
    }
    case 4: return Error::New("ipv6 no supported yet");
    default: return Error::New("invalid atyp");
  }
  if (b.size() < addr_end + 2) return Need{addr_end + 2, "read port"};
  req.Port = std::to_string(be16(&b[addr_end]));
  return req;
}

// Zero stands both for a status of 0 and for a reply that does not start with 5; the caller cannot
// tell them apart.
uint8_t TicketStatus(std::span<const uint8_t, 2> reply) { return reply[0] == 5 ? reply[1] : 0; }

errors::Result<UDPRequest> ParseUDPDatagram(std::span<const uint8_t> d, const udp::endpoint& source) {
  // Steps over the datagram itself: a field that runs past its end fails.
  if (d.size() < 4) return Error::New("udp invalid header");
  if (d[0] > 1) return Error::New("invalid udp rsv header");
  // A first byte of 1 marks a key between port and payload: two length bytes, then the key. With
  // an IPv4 address the payload starts at offset 10 without a key, and at 10 + 2 + 3 = 15 with a
  // three-byte one.
  bool keyed = d[0] == 1;
  UDPRequest req;
  req.ClientAddr = source;
  size_t pos = 0;
  switch (d[3]) {
    case 1:
      if (d.size() < 8) return Error::New("udp invalid ipv4");
      req.Addr = dotted(&d[4]);
      pos = 8;
      break;
    case 3: {
      if (d.size() < 5) return Error::New("udp invalid hostname");
      size_t n = d[4];
      if (d.size() < 5 + n) return Error::New("udp invalid hostname");
      req.Addr.assign(reinterpret_cast<const char*>(&d[5]), n);
      pos = 5 + n;
      break;
    }
    case 4: return Error::New("udp ipv6 not supported yet");
    default: return Error::New("invalid udp atyp header");
  }
  if (d.size() < pos + 2) return Error::New("udp invalid port");
  req.Port = be16(&d[pos]);
  pos += 2;
  if (keyed) {
    if (d.size() < pos + 2) return Error::New("udp invalid key length");
    size_t k = be16(&d[pos]);
    pos += 2;
    if (d.size() < pos + k) return Error::New("read udp key error");
    // A key of length 0 leaves Key unset, so an empty key given to GenUDPRequest reads back here
    // as no key.
    if (k > 0) req.Key.emplace(reinterpret_cast<const char*>(&d[pos]), k);
    pos += k;
  }
  // Takes whatever is left, which may be nothing: pos can equal d.size() but not pass it, after
  // the checks above.
  req.OriginData.assign(reinterpret_cast<const char*>(d.data()) + pos, d.size() - pos);
  return req;
}

errors::Result<std::string> GenUDPRequest(const udp::endpoint& address, std::string_view payload,
                                          const std::optional<std::string_view>& key) {
  auto ip = address.address();
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; this turns it back into the
  // four-byte form the header has room for.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (!ip.is_v4()) return Error::New("udp address has no ipv4 form");
  // The key's length travels in two bytes, and the cast below would cut a longer one short.
  if (key && key->size() > 0xffff) return Error::New("udp key too long");
  std::string out;
  // The fixed part is 4 header bytes, 4 of address and 2 of port. A three-byte key and 100 bytes
  // of payload make 10 + 5 + 100 = 115.
  out.reserve(10 + (key ? 2 + key->size() : 0) + payload.size());
  out.append({'\0', '\0', '\0', '\1'});
  auto b = ip.to_v4().to_bytes();
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  putBe16(out, address.port());
  if (key) {
    out[0] = 1;
    putBe16(out, static_cast<uint16_t>(key->size()));
    out.append(*key);
  }
  out.append(payload);
  return out;
}


std::string UDPReplyBytes(const udp::endpoint& relay) {
  std::string out{'\5', '\0', '\0', '\1'};
  auto ip = relay.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out[3] = 4;
    auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  putBe16(out, relay.port());
  return out;
}

errors::Result<std::string> TicketReqBytes(std::string_view ticket) {
  // The size goes into a single byte below, so the limit has to hold before the cast. The ticket
  // "ab" becomes 05 02 61 62.
  if (ticket.size() > kMaxTicketLength) return Error::New("ticket longer than 255 bytes");
  std::string out;
  out.reserve(2 + ticket.size());
  out.push_back(5);
  out.push_back(static_cast<char>(ticket.size()));
  out.append(ticket);
  return out;
}

// ---- I/O -------------------------------------------------------------------

asio::awaitable<errors::Result<std::span<const uint8_t>>> StepReader::Read(size_t n) {
  if (n > buf_.size() - consumed_) co_return Error::New("step past the end of its buffer");
  // A stream that takes bytes back may be read as far as the buffer allows; the surplus serves
  // later calls or goes back through giveBack. From other streams exactly n bytes are taken, since
  // anything beyond them would be lost to the next reader.
  if (src_.CanUnread()) {
    while (have_ < consumed_ + n) {
      auto [ec, got] = co_await src_.ReadSome(asio::buffer(buf_.data() + have_, buf_.size() - have_));
      have_ += got;
      // An error that comes with enough bytes is passed over here; the stream repeats it on its
      // next read.
      if (ec && have_ < consumed_ + n) co_return FromCode(ec);
    }
  } else {
    auto [ec, got] = co_await src_.ReadExact(asio::buffer(buf_.data() + consumed_, n));
    if (ec) co_return FromCode(ec);
    have_ = consumed_ + n;
  }
  std::span<const uint8_t> out(buf_.data() + consumed_, n);
  consumed_ += n;
  co_return out;
}

// Lowering have_ afterwards makes a second call do nothing. With 20 bytes held and 11 consumed, 9
// go back.
void StepReader::giveBack() {
  if (have_ <= consumed_) return;
  src_.Unread({reinterpret_cast<const char*>(buf_.data()) + consumed_, have_ - consumed_});
  have_ = consumed_;
}

asio::awaitable<errors::Result<std::span<const uint8_t>>> StepReader::ReadRemain() {
  co_return co_await Read(buf_.size() - consumed_);
}

asio::awaitable<Error> VyrConn::AuthReply() {
  StepReader r(*conn);
  auto greeting = co_await r.Run(&ParseGreeting);
  if (!greeting) co_return greeting.error();
  static constexpr uint8_t kNoAuth[] = {5, 0};
  auto [ec, n] = co_await conn->WriteAll(asio::buffer(kNoAuth));
  co_return FromCode(ec);
}

asio::awaitable<errors::Result<ConnectRequest>> VyrConn::ParseRequest() {
  StepReader r(*conn);
  auto req = co_await r.Run(&ParseRequestBytes);
  if (!req) co_return req.error();
  auto meta = r.Consumed();
  // Copies the raw request out before the reader goes out of scope.
  req->MetaData.assign(reinterpret_cast<const char*>(meta.data()), meta.size());
  co_return req;
}

asio::awaitable<Error> VyrConn::Accept() {
  static constexpr auto kBytes = AcceptBytes();
  auto [ec, n] = co_await conn->WriteAll(asio::buffer(kBytes));
  co_return FromCode(ec);
}

asio::awaitable<Error> VyrConn::Reject() {
  static constexpr auto kBytes = RejectBytes();
  auto [ec, n] = co_await conn->WriteAll(asio::buffer(kBytes));
  co_return FromCode(ec);
}

asio::awaitable<Error> VyrConn::UDPReply(udp::endpoint relay) { co_return co_await Write(UDPReplyBytes(relay)); }

asio::awaitable<Error> VyrConn::TicketReq(std::string ticket) {
  auto bytes = TicketReqBytes(ticket);
  if (!bytes) co_return bytes.error();
  co_return co_await Write(std::move(*bytes));
}

// Folds a failed read into 0 as well; ReadTicketStatus keeps that failure apart.
asio::awaitable<uint8_t> VyrConn::ReadTicketReply() {
  auto status = co_await ReadTicketStatus();
  co_return status ? *status : uint8_t{0};
}

asio::awaitable<errors::Result<uint8_t>> VyrConn::ReadTicketStatus() {
  std::array<uint8_t, 2> reply{};
  auto [ec, n] = co_await conn->ReadExact(asio::buffer(reply));
  if (ec) co_return Error::Wrap(FromCode(ec), "read ticket reply");
  co_return TicketStatus(reply);
}

// Taken by value so that the bytes live in the coroutine's frame until the write has ended.
asio::awaitable<Error> VyrConn::Write(std::string bytes) {
  auto [ec, n] = co_await conn->WriteAll(asio::buffer(bytes));
  co_return FromCode(ec);
}

namespace {

// Big relay buffers between uses, a few per thread, so that relays going
// busy and idle again do not take them from and give them back to the
// allocator each time (which also trims and re-grows the heap).
class BufferCache {
 public:
  // Needs no lock: the list belongs to the calling thread and nothing suspends while it is in use.
  // A coroutine may take a buffer on one thread and give it back on another. The contents are
  // uninitialised.
  static std::unique_ptr<uint8_t[]> Take() {
    auto& free = local().free_;
    if (free.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kRelayBufferSize);
    auto b = std::move(free.back());
    free.pop_back();
    return b;
  }
  // Accepts null, and frees the buffer when the list is full. Either way the caller's pointer is
  // null afterwards, which copyBuffer relies on to know that it holds no big buffer.
  static void Give(std::unique_ptr<uint8_t[]> b) {
    auto& free = local().free_;
    if (b && free.size() < kKeep) free.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 4;
  static BufferCache& local() {
    thread_local BufferCache c;
    return c;
  }
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

}  // namespace

// Copies until a read or write fails or the source ends. A caller's buffer is used throughout if
// given; otherwise reading starts in the small array, moves to a big buffer while data streams,
// and falls back when it slows. End of stream leaves err empty.
asio::awaitable<CopyResult> copyBuffer(VyrConn dst, VyrConn src, std::span<uint8_t> buffer) {
  std::array<uint8_t, kRelayFirstReadSize> first;
  std::unique_ptr<uint8_t[]> big;
  CopyResult res;
  for (;;) {
    std::span<uint8_t> into = buffer;
    IoResult got;
    // Giving the buffer back is put off until after the write, because `into` still points at it.
    bool quiet = false;
    if (!buffer.empty()) {
      got = co_await src.conn->ReadSome(asio::buffer(into.data(), into.size()));
    } else if (big && !src.conn->CanTryRead()) {
      // A stream that cannot tell whether data waits keeps the big buffer.
      into = {big.get(), kRelayBufferSize};
      got = co_await src.conn->ReadSome(asio::buffer(into.data(), into.size()));
    } else if (big) {
      into = {big.get(), kRelayBufferSize};
      auto now = src.conn->TryReadSome(asio::buffer(into.data(), into.size()));
      // A wake-up does not promise data: a TLS socket can turn readable with only part of a
      // record, so the read is tried again and may wait once more.
      while (!now) {
        // Drained: wait without the big buffer, then take one again for
        // what arrived (a stream that was busy is likely to stay so).
        BufferCache::Give(std::move(big));
        auto wec = co_await src.conn->WaitReadable();
        if (wec) {
          // `into` still refers to the buffer given away above; the count of 0 keeps it from being
          // touched below.
          now = IoResult{wec, 0};
          break;
        }
        big = BufferCache::Take();
        into = {big.get(), kRelayBufferSize};
        now = src.conn->TryReadSome(asio::buffer(into.data(), into.size()));
      }
      got = *now;
      // A small read means the stream went quiet: back to the small buffer
      // once these bytes are written.
      quiet = std::get<1>(got) < kRelayFirstReadSize;
    } else {
      into = first;
      got = co_await src.conn->ReadSome(asio::buffer(into.data(), into.size()));
      // A full small read means more is streaming in.
      if (std::get<1>(got) == into.size()) big = BufferCache::Take();
    }
    auto [rec, n] = got;
    // Counts bytes as read, before the write, so they include any that dst then fails to take.
    // Relaxed order is enough for plain totals.
    if (n > 0 && src.Out) src.Out->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (n > 0 && src.Tally) src.Tally->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    // Classifies from the first chunk that arrives, and again on later ones only while the type is
    // still empty.
    if (n > 0 && src.ProtocolType && src.ProtocolType->empty()) {
      *src.ProtocolType = classification::DefaultSorter().Sort({reinterpret_cast<const char*>(into.data()), n});
    }
    // Bytes that arrive together with a read error are delivered before the error ends the loop.
    if (n > 0) {
      auto [wec, w] = co_await dst.conn->WriteAll(asio::buffer(into.data(), n));
      if (w > 0) res.written += static_cast<int64_t>(w);
      if (wec) {
        res.err = FromCode(wec);
        break;
      }
      if (w != n) {
        res.err = Error::New(w < n ? "short write" : "invalid write result");
        break;
      }
    }
    if (rec) {
      if (rec != asio::error::eof) res.err = FromCode(rec);
      break;
    }
    if (quiet) BufferCache::Give(std::move(big));
  }
  BufferCache::Give(std::move(big));
  co_return res;
}

namespace {

// Closing both ends makes the opposite direction's pending read fail, so that loop ends too. Each
// direction calls `done`, so it runs twice per relay and must allow for that.
asio::awaitable<void> relayOneWay(VyrConn dst, VyrConn src, std::function<void()> done) {
  co_await copyBuffer(dst, src);
  src.Close();
  dst.Close();
  if (done) done();
}

}  // namespace

// Returns at once; the two coroutines hold their own copies of the connections. Both touch the
// same streams, so `ex` has to be a strand if several threads run it. `done` is copied for the
// first and moved only into the second.
void VyrConn::Forwarding(VyrConn other, asio::any_io_executor ex, std::function<void()> done) const {
  asio::co_spawn(ex, relayOneWay(other, *this, done), asio::detached);
  asio::co_spawn(ex, relayOneWay(*this, other, std::move(done)), asio::detached);
}

// Runs one direction itself and spawns the other on the same executor, which keeps both on the
// caller's strand. When it returns, the spawned direction may still be winding down.
asio::awaitable<void> VyrConn::Relay(VyrConn other, std::function<void()> done) const {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relayOneWay(*this, other, done), asio::detached);
  co_await relayOneWay(other, *this, std::move(done));
}

// Holding the shared_ptr by value keeps the socket object alive while the receive is pending.
asio::awaitable<errors::Result<UDPRequest>> ParseUDPRequest(std::shared_ptr<udp::socket> socket) {
  std::array<uint8_t, kUDPReceiveBufferSize> buf;
  udp::endpoint from;
#ifdef MSG_TRUNC
  // Reports a datagram's full length, so one that does not fit is dropped
  // instead of being passed on cut short.
  constexpr int kFlags = MSG_TRUNC;
#else
  constexpr int kFlags = 0;
#endif
  auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kFlags, kTuple);
  // Must come before the span is built: with MSG_TRUNC, n can be larger than buf. Platforms
  // without the flag report message_size instead.
  if (ec == asio::error::message_size || (!ec && n > buf.size())) co_return Error::New("udp datagram too large");
  // The payload lets a caller tell a failing socket from a single bad datagram, whose errors carry
  // none.
  if (ec) co_return Error::WithPayload(ec.message(), ReceiveFailure{ec});
  co_return ParseUDPDatagram({buf.data(), n}, from);
}

}  // namespace vyrsocks
