#include "rpc/channel.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "rpc/compressor.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/h2conn.h"
#include "utils/runtime/runtime.h"

namespace rpc {

using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------- helpers

errors::Result<std::pair<std::string, std::string>> SplitTarget(const std::string& target) {
  std::string host, port;
  if (!target.empty() && target[0] == '[') {
    auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return errors::Error::New("invalid target \"" + target + "\": missing port");
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return errors::Error::New("invalid target \"" + target + "\": missing port");
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return errors::Error::New("invalid target \"" + target + "\"");
  return std::make_pair(host, port);
}

std::string EncodeTimeout(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return "1n";
  struct Unit {
    int64_t ns;
    char c;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1000, 'u'},
                                    {1000000, 'm'},
                                    {1000000000, 'S'},
                                    {60LL * 1000000000, 'M'},
                                    {3600LL * 1000000000, 'H'}};
  for (const auto& u : kUnits) {
    int64_t v = (ns + u.ns - 1) / u.ns;
    if (v < 100000000) return std::to_string(v) + u.c;
  }
  return "99999999H";
}

std::optional<Clock::duration> DecodeTimeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'n': return duration_cast<Clock::duration>(nanoseconds(v));
    case 'u': return duration_cast<Clock::duration>(microseconds(v));
    case 'm': return duration_cast<Clock::duration>(milliseconds(v));
    case 'S': return duration_cast<Clock::duration>(seconds(v));
    case 'M': return duration_cast<Clock::duration>(minutes(v));
    case 'H': return duration_cast<Clock::duration>(hours(std::min<int64_t>(v, 24 * 365 * 100)));
    default: return std::nullopt;
  }
}

namespace {

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool validValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Code codeFromHttp(int status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

Status statusFromRst(uint32_t code) {
  switch (code) {
    case NGHTTP2_REFUSED_STREAM:
      return {Code::Unavailable, "stream refused by the server"};
    case NGHTTP2_CANCEL:
      return {Code::Cancelled, "stream terminated by RST_STREAM with error code: CANCEL"};
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return {Code::ResourceExhausted, "stream terminated by RST_STREAM with error code: ENHANCE_YOUR_CALM"};
    case NGHTTP2_INADEQUATE_SECURITY:
      return {Code::PermissionDenied, "stream terminated by RST_STREAM with error code: INADEQUATE_SECURITY"};
    case NGHTTP2_NO_ERROR:
      return {Code::Internal, "server closed the stream without sending trailers"};
    default:
      return {Code::Internal, "stream terminated by RST_STREAM with error code: " + std::to_string(code)};
  }
}

// One call on one connection; lives on the connection's strand.
struct CCall : std::enable_shared_from_this<CCall> {
  int32_t id = -1;
  detail::OutQueue out;
  Metadata headers, trailers;
  bool got_headers = false;
  int http_status = 0;
  std::string content_type;
  std::shared_ptr<const Compressor> decomp;
  std::string encoding;
  size_t header_bytes = 0;
  bool headers_too_big = false;
  detail::Deframer deframer;
  std::deque<std::string> msgs;
  size_t queued_bytes = 0;
  size_t unconsumed = 0;
  size_t limit;
  bool done = false;
  bool retryable = false;
  Status status;
  std::optional<Clock::time_point> deadline;
  asio::steady_timer deadline_timer;
  bool deadline_armed = false;
  bool cancel_requested = false;  // by the waiting task's own cancellation
  // Resumes the task waiting for news of this call (set while one waits).
  // Called on the strand, never from inside an nghttp2 callback.
  std::function<void()> waiter;
  std::mutex meta_mu;  // headers/trailers are read by other threads after the call
  Metadata pub_headers, pub_trailers;

  CCall(detail::Strand& strand, size_t lim, std::optional<Clock::time_point> dl)
      : deframer(lim),
        limit(lim),
        deadline(dl),
        deadline_timer(strand, dl.value_or(asio::steady_timer::time_point::max())) {}

  void Resume() {
    if (!waiter) return;
    auto w = std::move(waiter);
    waiter = nullptr;
    w();
  }
};

// Waits on the strand until the call is woken (CCall::Resume), its deadline
// passes or the waiting task is cancelled. A completion handler kept in the
// call rather than a timer, so that a reply resumes its task directly at the
// end of the read that brought it instead of through another trip through the
// scheduler.
template <class Token>
auto asyncAwaitNews(std::shared_ptr<CCall> c, detail::Strand strand, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<CCall> c, detail::Strand strand) {
        using H = std::decay_t<decltype(handler)>;
        auto h = std::make_shared<H>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*h);
        if (slot.is_connected()) {
          std::weak_ptr<CCall> wc = c;
          // Emitted on the strand; resume through a post so that the slot
          // is not cleared from inside its own handler.
          slot.assign([wc, strand](asio::cancellation_type) {
            asio::post(strand, [wc] {
              if (auto c = wc.lock()) {
                c->cancel_requested = true;
                c->Resume();
              }
            });
          });
        }
        c->waiter = [h] {
          auto slot = asio::get_associated_cancellation_slot(*h);
          if (slot.is_connected()) slot.clear();
          (*h)();
        };
        if (c->deadline && !c->deadline_armed) {
          c->deadline_armed = true;
          std::weak_ptr<CCall> wc = c;
          c->deadline_timer.async_wait([wc](boost::system::error_code ec) {
            if (ec) return;
            if (auto c = wc.lock()) c->Resume();
          });
        }
      },
      token, std::move(c), std::move(strand));
}

class ClientConn;

}  // namespace

// ---------------------------------------------------------------- channel state

struct Channel::Impl : std::enable_shared_from_this<Channel::Impl> {
  std::string target, host, port;
  ChannelOptions opts;
  detail::Strand strand;
  std::shared_ptr<asio::ssl::context> tls;

  // On strand.
  ConnectivityState state = ConnectivityState::Idle;
  std::shared_ptr<ClientConn> conn;
  errors::Error last_error;
  std::chrono::milliseconds backoff{0};
  bool closed = false;
  std::set<asio::steady_timer*> waiters;
  std::vector<std::weak_ptr<ClientConn>> all_conns;
  asio::steady_timer* backoff_wait = nullptr;  // while connectTask waits out a backoff

  // The ready connection, readable without the strand: calls take it
  // directly and only queue on the strand while there is none.
  std::atomic<std::shared_ptr<ClientConn>> ready;
  std::atomic<int64_t> keepalive_ms{0};
  std::atomic<int> public_state{static_cast<int>(ConnectivityState::Idle)};
  std::mt19937_64 rng{std::random_device{}()};

  UnaryInvoker unary_chain;
  StreamOpener stream_chain;

  explicit Impl(detail::Strand s) : strand(std::move(s)) {}

  void setState(ConnectivityState s) {
    state = s;
    public_state.store(static_cast<int>(s));
  }
  void notifyAll() {
    for (auto* t : waiters) t->cancel();
  }
  double random() {
    if (opts.random) return opts.random();
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  void startConnect();
  asio::awaitable<void> connectTask();
  asio::awaitable<errors::Result<std::unique_ptr<ByteStream>>> dial(Clock::time_point deadline);
  asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> getConn(bool wait_for_ready,
                                                                       std::optional<Clock::time_point> deadline,
                                                                       std::optional<CancelHandle> cancel);
  void onConnGone(ClientConn* c, bool too_many_pings);

  asio::awaitable<errors::Result<std::string>> unaryRaw(std::string method, std::string request, CallOptions opts);
  asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> streamRaw(std::string method, std::string request,
                                                                          CallOptions opts);
  errors::Result<std::string> prepare(const std::string& method, const std::string& request, const CallOptions& o,
                                      std::string& encoding);
};

namespace {

struct CallResult {
  Status status;
  std::string message;
  bool retryable = false;
};

class ClientConn final : public detail::H2Conn {
 public:
  ClientConn(std::unique_ptr<ByteStream> s, detail::Strand strand, std::weak_ptr<Channel::Impl> ch,
             std::string scheme, std::string authority, ChannelOptions const& o)
      : H2Conn(std::move(s), false, std::move(strand)),
        ch_(std::move(ch)),
        scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        user_agent_(o.user_agent),
        stream_window_(o.stream_window),
        max_header_list_(o.max_header_list_size),
        keepalive_(o.keepalive),
        ka_timer_(strand_) {}

  std::atomic<bool> draining{false};
  bool closed_by_channel = false;

  // On strand. Takes no new calls and closes once the open ones have ended.
  void Retire() {
    draining = true;
    retired_ = true;
    if (calls_.empty() && !Closed()) Close(errors::Error::New("connection retired"));
  }

  void StartKeepalive() {
    auto ch = ch_.lock();
    if (!ch || ch->keepalive_ms.load() <= 0) return;
    auto me = std::static_pointer_cast<ClientConn>(shared_from_this());
    asio::co_spawn(strand_, [me] { return me->keepaliveLoop(); }, asio::detached);
  }

  // On strand. Sends the request headers and the one framed message.
  errors::Error startCall(const std::shared_ptr<CCall>& c, const std::string& method, std::string framed,
                          const CallOptions& o, const std::string& encoding) {
    if (Closed() || draining) {
      c->retryable = true;
      return StatusError(Code::Unavailable, "connection is closing");
    }
    std::vector<std::pair<std::string, std::string>> h;
    h.reserve(10 + o.metadata.size());
    h.emplace_back(":method", "POST");
    h.emplace_back(":scheme", scheme_);
    h.emplace_back(":path", method);
    h.emplace_back(":authority", authority_);
    h.emplace_back("content-type", "application/grpc");
    h.emplace_back("te", "trailers");
    h.emplace_back("user-agent", user_agent_);
    h.emplace_back("grpc-accept-encoding", AcceptEncodingHeader());
    if (!encoding.empty()) h.emplace_back("grpc-encoding", encoding);
    if (o.deadline) h.emplace_back("grpc-timeout", EncodeTimeout(*o.deadline - Clock::now()));
    for (const auto& [k, v] : o.metadata) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
      if (IsReservedHeader(key)) continue;
      if (!validKey(key)) return StatusError(Code::Internal, "invalid metadata key \"" + key + "\"");
      if (endsWith(key, "-bin")) {
        h.emplace_back(key, detail::Base64Encode(v));
      } else {
        if (!validValue(v)) return StatusError(Code::Internal, "invalid metadata value for key \"" + key + "\"");
        h.emplace_back(key, v);
      }
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(h.size());
    for (auto& [k, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    c->out.Append(std::move(framed));
    c->out.end = true;
    auto prd = Provider(c->out);
    int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &prd, nullptr);
    if (id < 0) {
      c->retryable = id == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED || id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) markDraining(false);
      return StatusError(Code::Unavailable, std::string("http2: ") + nghttp2_strerror(id));
    }
    c->id = id;
    calls_[id] = c;
    SignalWrite();
    return {};
  }

  void finishCall(CCall& c, Status st, bool rst) {
    if (c.done) return;
    c.done = true;
    c.status = std::move(st);
    if (rst && c.id > 0 && !Closed() && calls_.count(c.id)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c.id, NGHTTP2_CANCEL);
      SignalWrite();
    }
    publishMeta(c);
    c.deadline_timer.cancel();
    wake(c);
  }

  // Resumes the call's waiting task once no nghttp2 callback is on the
  // stack: at the end of the current batch, or from a task of its own.
  void wake(CCall& c) {
    if (!c.waiter) return;
    auto sp = c.shared_from_this();
    if (Batching()) {
      woken_.push_back(std::move(sp));
      return;
    }
    asio::post(strand_, [sp] { sp->Resume(); });
  }

  // The application took a message: open the window again.
  void took(CCall& c, size_t n) {
    c.queued_bytes -= std::min(c.queued_bytes, n);
    if (c.unconsumed > 0 && c.queued_bytes <= stream_window_ / 2) {
      if (c.id > 0 && calls_.count(c.id)) {
        nghttp2_session_consume(session_, c.id, c.unconsumed);
      } else if (!Closed()) {
        nghttp2_session_consume_connection(session_, c.unconsumed);
      }
      c.unconsumed = 0;
      SignalWrite();
    }
  }

 protected:
  int OnBeginHeaders(const nghttp2_frame*) override { return 0; }

  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) override {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = calls_.find(f->hd.stream_id);
    if (it == calls_.end()) return 0;
    CCall& c = *it->second;
    c.header_bytes += name.size() + value.size() + 32;
    if (c.header_bytes > max_header_list_) c.headers_too_big = true;
    if (c.headers_too_big) return 0;
    bool initial = f->headers.cat == NGHTTP2_HCAT_RESPONSE;
    if (name == ":status") {
      int st = 0;
      for (char ch : value) st = st * 10 + (ch - '0');
      c.http_status = st;
      return 0;
    }
    if (initial && name == "content-type") c.content_type = value;
    if (initial && name == "grpc-encoding") c.encoding = value;
    Metadata& md = initial ? c.headers : c.trailers;
    if (endsWith(name, "-bin")) {
      if (auto v = detail::Base64Decode(value)) md.emplace_back(std::string(name), std::move(*v));
    } else {
      md.emplace_back(std::string(name), std::string(value));
    }
    return 0;
  }

  int OnFrameRecv(const nghttp2_frame* f) override {
    switch (f->hd.type) {
      case NGHTTP2_HEADERS: {
        auto it = calls_.find(f->hd.stream_id);
        if (it == calls_.end()) return 0;
        auto c = it->second;
        bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (f->headers.cat == NGHTTP2_HCAT_RESPONSE) {
          c->got_headers = true;
          if (c->headers_too_big) {
            finishCall(*c, {Code::ResourceExhausted, "header list size of the response exceeds the limit"}, true);
            return 0;
          }
          if (end) {
            // Trailers-only response: the status is in these headers.
            c->trailers = c->headers;
            onTrailers(*c);
            return 0;
          }
          if (c->http_status != 200) {
            finishCall(*c, {codeFromHttp(c->http_status), "unexpected HTTP status code received from server: " +
                                                              std::to_string(c->http_status)},
                       true);
            return 0;
          }
          if (c->content_type.substr(0, 16) != "application/grpc") {
            finishCall(*c, {Code::Unknown, "unexpected content-type \"" + c->content_type + "\""}, true);
            return 0;
          }
          if (!c->encoding.empty() && c->encoding != "identity") {
            c->decomp = GetCompressor(c->encoding);
            if (!c->decomp) {
              finishCall(*c, {Code::Internal, "grpc: Decompressor is not installed for grpc-encoding \"" + c->encoding + "\""},
                         true);
            }
          }
          publishMeta(*c);
        } else if (end) {
          if (c->headers_too_big) {
            finishCall(*c, {Code::ResourceExhausted, "header list size of the trailers exceeds the limit"}, true);
            return 0;
          }
          onTrailers(*c);
        }
        return 0;
      }
      case NGHTTP2_GOAWAY: {
        std::string_view debug(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
        markDraining(f->goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == "too_many_pings");
        return 0;
      }
      case NGHTTP2_PING:
        if (f->hd.flags & NGHTTP2_FLAG_ACK) {
          ping_acked_ = true;
          ka_timer_.cancel();
        }
        return 0;
      default:
        return 0;
    }
  }

  int OnDataChunk(uint8_t, int32_t id, const uint8_t* data, size_t len) override {
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      nghttp2_session_consume(session_, id, len);
      return 0;
    }
    auto c = it->second;
    if (c->done || !c->got_headers) {
      nghttp2_session_consume(session_, id, len);
      return 0;
    }
    std::vector<detail::Deframer::Message> got;
    auto r = c->deframer.Feed(data, len, got);
    if (c->queued_bytes <= stream_window_ / 2) {
      nghttp2_session_consume(session_, id, len);
    } else {
      c->unconsumed += len;
    }
    for (auto& m : got) {
      std::string payload;
      if (m.compressed) {
        if (!c->decomp) {
          finishCall(*c, {Code::Internal, "grpc: compressed flag set with identity or empty encoding"}, true);
          return 0;
        }
        if (auto err = c->decomp->DecompressMessage(m.payload, c->limit, payload)) {
          if (err.As<DecompressLimitExceeded>()) {
            finishCall(*c, {Code::ResourceExhausted, "grpc: received message after decompression larger than max"},
                       true);
          } else {
            finishCall(*c, {Code::Internal, "grpc: failed to decompress the received message: " + err.Message()}, true);
          }
          return 0;
        }
      } else {
        payload = std::move(m.payload);
      }
      if (payload.size() > c->limit) {
        finishCall(*c, {Code::ResourceExhausted, "grpc: received message larger than max"}, true);
        return 0;
      }
      c->queued_bytes += payload.size() + detail::kFrameHeader;
      c->msgs.push_back(std::move(payload));
    }
    if (r == detail::Deframer::Result::TooLarge) {
      finishCall(*c, {Code::ResourceExhausted, "grpc: received message larger than max (" +
                                                   std::to_string(c->deframer.DeclaredLength()) + " vs. " +
                                                   std::to_string(c->limit) + ")"},
                 true);
    } else if (r == detail::Deframer::Result::BadFlag) {
      finishCall(*c, {Code::Internal, "grpc: invalid compressed flag in message"}, true);
    }
    if (!got.empty()) wake(*c);
    return 0;
  }

  int OnStreamClose(int32_t id, uint32_t code) override {
    auto it = calls_.find(id);
    if (it == calls_.end()) return 0;
    auto c = it->second;
    calls_.erase(it);
    if (c->unconsumed > 0) {
      nghttp2_session_consume_connection(session_, c->unconsumed);
      c->unconsumed = 0;
    }
    if (!c->done) {
      if (code == NGHTTP2_REFUSED_STREAM && !c->got_headers) c->retryable = true;
      finishCall(*c, statusFromRst(code), false);
    }
    if (retired_ && calls_.empty()) {
      // Not from inside nghttp2's callback.
      auto me = std::static_pointer_cast<ClientConn>(shared_from_this());
      asio::post(strand_, [me] {
        if (!me->Closed()) me->Close(errors::Error::New("connection retired"));
      });
    }
    return 0;
  }

  void OnBatchEnd() override {
    // A resumed task may start another call (and batch) on this strand.
    while (!woken_.empty()) {
      auto woken = std::move(woken_);
      woken_.clear();
      for (auto& c : woken) c->Resume();
    }
  }

  void OnClosed(const errors::Error& reason) override {
    draining = true;
    ka_timer_.cancel();
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, c] : calls) {
      if (closed_by_channel) {
        finishCall(*c, {Code::Cancelled, "grpc: the client connection is closing"}, false);
      } else {
        finishCall(*c, {Code::Unavailable, "connection lost: " + reason.Message()}, false);
      }
    }
    notifyChannel(false);
  }

  void OnActivity() override { last_activity_ = Clock::now(); }

 private:
  void publishMeta(CCall& c) {
    std::lock_guard lock(c.meta_mu);
    c.pub_headers = c.headers;
    if (c.done) c.pub_trailers = c.trailers;
  }

  void onTrailers(CCall& c) {
    auto gs = MetadataGet(c.trailers, "grpc-status");
    Status st;
    if (gs) {
      int code = 0;
      bool ok = !gs->empty() && gs->size() < 6;
      for (char ch : *gs) {
        if (ch < '0' || ch > '9') ok = false;
        code = code * 10 + (ch - '0');
      }
      st.code = ok ? static_cast<Code>(code) : Code::Unknown;
      if (auto gm = MetadataGet(c.trailers, "grpc-message")) st.message = DecodeGrpcMessage(*gm);
      if (!ok) st.message = "malformed grpc-status \"" + *gs + "\"";
    } else if (c.http_status != 200) {
      st = {codeFromHttp(c.http_status),
            "unexpected HTTP status code received from server: " + std::to_string(c.http_status)};
    } else {
      st = {Code::Internal, "server closed the stream without sending a grpc-status"};
    }
    if (st.ok() && c.deframer.Pending() > 0) st = {Code::Internal, "server ended the stream inside a message"};
    // Drop status entries from what the application sees as trailers.
    std::erase_if(c.trailers, [](const auto& kv) { return kv.first == "grpc-status" || kv.first == "grpc-message"; });
    finishCall(c, std::move(st), false);
  }

  void markDraining(bool too_many_pings) {
    if (draining.exchange(true)) {
      if (!too_many_pings) return;
    }
    notifyChannel(too_many_pings);
  }

  void notifyChannel(bool too_many_pings) {
    auto ch = ch_.lock();
    if (!ch) return;
    auto me = std::static_pointer_cast<ClientConn>(shared_from_this());
    asio::post(ch->strand, [ch, me, too_many_pings] { ch->onConnGone(me.get(), too_many_pings); });
  }

  asio::awaitable<void> keepaliveLoop() {
    auto me = shared_from_this();
    last_activity_ = Clock::now();
    while (!Closed()) {
      auto ch = ch_.lock();
      if (!ch) co_return;
      auto interval = std::chrono::milliseconds(ch->keepalive_ms.load());
      ch.reset();
      auto due = last_activity_ + interval;
      if (Clock::now() < due) {
        ka_timer_.expires_at(due);
        co_await ka_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (calls_.empty() && !keepalive_.permit_without_calls) {
        // Nothing to protect: look again after one more interval.
        last_activity_ = Clock::now();
        continue;
      }
      ping_acked_ = false;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      SignalWrite();
      auto timeout_at = Clock::now() + keepalive_.timeout;
      while (!ping_acked_ && !Closed() && Clock::now() < timeout_at) {
        ka_timer_.expires_at(timeout_at);
        co_await ka_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (Closed()) co_return;
      if (!ping_acked_) {
        Close(errors::Error::New("keepalive ping not acknowledged"));
        co_return;
      }
      last_activity_ = Clock::now();
    }
  }

  std::weak_ptr<Channel::Impl> ch_;
  std::string scheme_, authority_, user_agent_;
  uint32_t stream_window_;
  uint32_t max_header_list_;
  KeepaliveOptions keepalive_;
  std::map<int32_t, std::shared_ptr<CCall>> calls_;
  Clock::time_point last_activity_ = Clock::now();
  bool ping_acked_ = false;
  bool retired_ = false;
  asio::steady_timer ka_timer_;
  std::vector<std::shared_ptr<CCall>> woken_;  // resumed at the end of the batch

};

// Waits on the call's timer until it is done, enforcing the deadline and
// cancellation. On the connection's strand.
asio::awaitable<void> waitCall(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c, bool until_message) {
  while (!c->done && !(until_message && !c->msgs.empty())) {
    if (c->deadline && Clock::now() >= *c->deadline) {
      conn->finishCall(*c, {Code::DeadlineExceeded, "context deadline exceeded"}, true);
      break;
    }
    co_await asyncAwaitNews(c, conn->GetStrand(), asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (c->cancel_requested || cs.cancelled() != asio::cancellation_type::none) {
      conn->finishCall(*c, {Code::Cancelled, "context canceled"}, true);
      break;
    }
  }
}

// Bridges a CancelHandle to the call on its strand.
uint64_t watchCancel(const std::optional<CancelHandle>& h, std::shared_ptr<ClientConn> conn, std::weak_ptr<CCall> wc) {
  if (!h) return 0;
  return h->OnCancel([conn, wc] {
    asio::post(conn->GetStrand(), [conn, wc] {
      if (auto c = wc.lock()) conn->finishCall(*c, {Code::Cancelled, "context canceled"}, true);
    });
  });
}

// The bodies below run on the connection's strand. GCC 12 miscompiles
// by-value captures of coroutine lambdas, so they are plain functions with
// by-value parameters.
asio::awaitable<CallResult> unaryOnConn(std::shared_ptr<ClientConn> conn, std::string method, std::string framed,
                                        CallOptions o, std::string encoding, size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto c = std::make_shared<CCall>(conn->GetStrand(), limit, o.deadline);
  auto start = [&] { return conn->startCall(c, method, std::move(framed), o, encoding); };
  if (auto err = conn->Batch(start)) {
    co_return CallResult{StatusOf(err), "", c->retryable};
  }
  uint64_t cid = watchCancel(o.cancel, conn, c);
  co_await waitCall(conn, c, false);
  if (o.cancel) o.cancel->Remove(cid);
  CallResult out{c->status, "", c->retryable};
  if (out.status.ok()) {
    if (c->msgs.size() != 1) {
      out.status = {Code::Internal, c->msgs.empty() ? "grpc: server sent no response message"
                                                    : "grpc: server sent more than one response message"};
    } else {
      out.message = std::move(c->msgs.front());
    }
  }
  co_return out;
}

asio::awaitable<errors::Error> startOnConn(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c,
                                           std::string method, std::string framed, CallOptions o,
                                           std::string encoding) {
  auto start = [&] { return conn->startCall(c, method, std::move(framed), o, encoding); };
  co_return conn->Batch(start);
}

struct ReadBatch {
  std::deque<std::string> msgs;
  Status status;
};

// Takes every message received so far in one visit to the strand, so that
// a fast stream costs one strand hop per batch rather than per message.
asio::awaitable<ReadBatch> readOnConn(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await waitCall(conn, c, true);
  ReadBatch b;
  if (!c->msgs.empty()) {
    size_t bytes = 0;
    for (const auto& m : c->msgs) bytes += m.size() + detail::kFrameHeader;
    b.msgs.swap(c->msgs);
    conn->took(*c, bytes);
    co_return b;
  }
  b.status = c->status;
  co_return b;
}

class ClientStreamImpl final : public ClientStream {
 public:
  ClientStreamImpl(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c, std::optional<CancelHandle> h,
                   uint64_t cancel_id)
      : conn_(std::move(conn)), c_(std::move(c)), h_(std::move(h)), cancel_id_(cancel_id) {}
  ~ClientStreamImpl() override {
    if (h_) h_->Remove(cancel_id_);
    Cancel();
  }

  asio::awaitable<errors::Result<std::optional<std::string>>> Read() override {
    if (local_.empty() && !ended_) {
      auto conn = conn_;
      auto c = c_;
      ReadBatch b = co_await asio::co_spawn(conn->GetStrand(), readOnConn(conn, c), asio::use_awaitable);
      if (b.msgs.empty()) {
        ended_ = true;
        end_status_ = std::move(b.status);
      } else {
        local_ = std::move(b.msgs);
      }
    }
    if (!local_.empty()) {
      std::string m = std::move(local_.front());
      local_.pop_front();
      co_return std::optional<std::string>(std::move(m));
    }
    if (end_status_.ok()) co_return std::optional<std::string>();
    co_return StatusError(end_status_);
  }

  void Cancel() override {
    auto conn = conn_;
    std::weak_ptr<CCall> wc = c_;
    asio::post(conn->GetStrand(), [conn, wc] {
      if (auto c = wc.lock()) conn->finishCall(*c, {Code::Cancelled, "context canceled"}, true);
    });
  }

  Metadata Header() const override {
    std::lock_guard lock(c_->meta_mu);
    return c_->pub_headers;
  }
  Metadata Trailer() const override {
    std::lock_guard lock(c_->meta_mu);
    return c_->pub_trailers;
  }

 private:
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<CCall> c_;
  std::optional<CancelHandle> h_;
  uint64_t cancel_id_;
  // Messages already taken from the connection; only the reading task
  // touches these.
  std::deque<std::string> local_;
  bool ended_ = false;
  Status end_status_;
};

}  // namespace

// ---------------------------------------------------------------- connecting

void Channel::Impl::onConnGone(ClientConn* c, bool too_many_pings) {
  if (too_many_pings) {
    // The server polices our pings: ping half as often from now on.
    int64_t cur = keepalive_ms.load();
    if (cur > 0) keepalive_ms.store(std::min<int64_t>(cur * 2, int64_t(1) << 40));
  }
  if (conn.get() == c) {
    conn.reset();
    ready.store(nullptr);
    if (!closed) setState(ConnectivityState::Idle);
    if (!waiters.empty() && !closed) startConnect();
    notifyAll();
  }
}

void Channel::Impl::startConnect() {
  if (state == ConnectivityState::Connecting || closed) return;
  setState(ConnectivityState::Connecting);
  asio::co_spawn(strand, [self = shared_from_this()] { return self->connectTask(); }, asio::detached);
}

asio::awaitable<errors::Result<std::unique_ptr<ByteStream>>> Channel::Impl::dial(Clock::time_point deadline) {
  if (opts.dialer) co_return co_await opts.dialer(target, deadline);
  auto ex = runtime::Executor();
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  auto rr = co_await (resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (rr.index() == 1) co_return errors::Error::New("dial " + target + ": timed out resolving");
  auto [rec, endpoints] = std::get<0>(rr);
  if (rec) co_return errors::Error::New("dial " + target + ": " + rec.message());
  asio::ip::tcp::socket sock(ex);
  auto cr = co_await (asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (cr.index() == 1) co_return errors::Error::New("dial " + target + ": connect timed out");
  auto [cec, ep] = std::get<0>(cr);
  if (cec) co_return errors::Error::New("dial " + target + ": " + cec.message());
  boost::system::error_code ig;
  sock.set_option(asio::ip::tcp::no_delay(true), ig);
  if (!tls) co_return WrapStream(std::move(sock));

  asio::ssl::stream<asio::ip::tcp::socket> ss(std::move(sock), *tls);
  std::string name = opts.server_name.empty() ? host : opts.server_name;
  boost::system::error_code addr_ec;
  asio::ip::make_address(name, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(ss.native_handle(), name.c_str());
  ss.set_verify_mode(asio::ssl::verify_peer);
  ss.set_verify_callback(asio::ssl::host_name_verification(name));
  auto hr = co_await (ss.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (hr.index() == 1) co_return errors::Error::New("dial " + target + ": TLS handshake timed out");
  auto [hec] = std::get<0>(hr);
  if (hec) co_return errors::Error::New("dial " + target + ": TLS handshake: " + hec.message());
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ss.native_handle(), &alpn, &alpn_len);
  if (alpn_len != 0 && std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
    co_return errors::Error::New("dial " + target + ": server did not agree to HTTP/2");
  }
  co_return WrapStream(std::move(ss));
}

asio::awaitable<void> Channel::Impl::connectTask() {
  auto self = shared_from_this();
  auto start = Clock::now();
  if (backoff.count() == 0) backoff = opts.backoff.initial;
  auto deadline = start + std::max<Clock::duration>(opts.backoff.min_connect_timeout, backoff);
  auto r = co_await asio::co_spawn(runtime::Executor(), dial(deadline), asio::use_awaitable);
  std::shared_ptr<ClientConn> c;
  errors::Error err;
  if (r) {
    if (closed) {
      (*r)->Close();
      co_return;
    }
    c = std::make_shared<ClientConn>(std::move(*r), asio::make_strand(runtime::Executor()), weak_from_this(),
                                     tls ? "https" : "http", target, opts);
    detail::SessionSettings st;
    st.stream_window = opts.stream_window;
    st.connection_window = opts.connection_window;
    st.max_header_list_size = opts.max_header_list_size;
    err = c->Start(st, "");
    if (!err) {
      asio::post(c->GetStrand(), [c] { c->StartKeepalive(); });
    }
  } else {
    err = r.error();
  }
  if (closed) {
    if (c) asio::post(c->GetStrand(), [c] { c->Close(errors::Error::New("channel closed")); });
    co_return;
  }
  if (!err) {
    conn = c;
    ready.store(c);
    std::erase_if(all_conns, [](auto& w) { return w.expired(); });
    all_conns.push_back(c);
    backoff = std::chrono::milliseconds(0);
    setState(ConnectivityState::Ready);
    notifyAll();
    co_return;
  }
  last_error = err;
  setState(ConnectivityState::TransientFailure);
  notifyAll();
  // gRPC connection backoff: the next attempt starts one (jittered) backoff
  // after this one started.
  double j = 1 + opts.backoff.jitter * (random() * 2 - 1);
  auto wait = std::chrono::duration_cast<Clock::duration>(backoff * j);
  backoff = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * opts.backoff.multiplier),
                     opts.backoff.max);
  asio::steady_timer t(strand, start + wait);
  backoff_wait = &t;
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (backoff_wait == &t) backoff_wait = nullptr;
  if (closed || state != ConnectivityState::TransientFailure) co_return;
  setState(ConnectivityState::Idle);
  if (!waiters.empty()) startConnect();
  notifyAll();
}

asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> Channel::Impl::getConn(
    bool wait_for_ready, std::optional<Clock::time_point> deadline, std::optional<CancelHandle> cancel) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (closed) co_return StatusError(Code::Unavailable, "grpc: the client connection is closing");
    if (conn && !conn->draining) co_return conn;
    if (state == ConnectivityState::Idle) startConnect();
    if (state == ConnectivityState::TransientFailure && !wait_for_ready) {
      co_return StatusError(Code::Unavailable, "connection error: " + last_error.Message());
    }
    if (cancel && cancel->Cancelled()) co_return StatusError(Code::Cancelled, "context canceled");
    if (deadline && Clock::now() >= *deadline) co_return StatusError(Code::DeadlineExceeded, "context deadline exceeded");
    asio::steady_timer t(strand, deadline.value_or(asio::steady_timer::time_point::max()));
    waiters.insert(&t);
    uint64_t cid = 0;
    if (cancel) {
      std::weak_ptr<Impl> w = weak_from_this();
      cid = cancel->OnCancel([w] {
        if (auto s = w.lock()) asio::post(s->strand, [s] { s->notifyAll(); });
      });
    }
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters.erase(&t);
    if (cancel) cancel->Remove(cid);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return StatusError(Code::Cancelled, "context canceled");
  }
}

// ---------------------------------------------------------------- calls

errors::Result<std::string> Channel::Impl::prepare(const std::string&, const std::string& request, const CallOptions& o,
                                                   std::string& encoding) {
  if (request.size() > opts.max_send_message_size) {
    return StatusError(Code::ResourceExhausted, "grpc: trying to send message larger than max (" +
                                                    std::to_string(request.size()) + " vs. " +
                                                    std::to_string(opts.max_send_message_size) + ")");
  }
  std::string name = o.compressor.empty() ? opts.default_compressor : o.compressor;
  std::string framed;
  if (name.empty() || name == "identity") {
    framed.reserve(request.size() + detail::kFrameHeader);
    detail::AppendFrame(framed, false, request);
    return framed;
  }
  auto c = GetCompressor(name);
  if (!c) return StatusError(Code::Internal, "grpc: Compressor is not installed for requested grpc-encoding \"" + name + "\"");
  std::string z;
  if (auto err = c->CompressMessage(request, z)) return StatusError(Code::Internal, "grpc: error while compressing: " + err.Message());
  encoding = name;
  framed.reserve(z.size() + detail::kFrameHeader);
  detail::AppendFrame(framed, true, z);
  return framed;
}

asio::awaitable<errors::Result<std::string>> Channel::Impl::unaryRaw(std::string method, std::string request,
                                                                     CallOptions o) {
  auto self = shared_from_this();
  std::string encoding;
  auto framed = prepare(method, request, o, encoding);
  if (!framed) co_return framed.error();
  size_t limit = o.max_receive_message_size ? o.max_receive_message_size : opts.max_receive_message_size;
  for (int attempt = 0;; ++attempt) {
    auto conn = ready.load();
    if (!conn || conn->draining) {
      auto cr = co_await asio::co_spawn(strand, getConn(o.wait_for_ready, o.deadline, o.cancel), asio::use_awaitable);
      if (!cr) co_return cr.error();
      conn = *cr;
    }
    CallResult res = co_await asio::co_spawn(conn->GetStrand(),
                                             unaryOnConn(conn, method, *framed, o, encoding, limit),
                                             asio::use_awaitable);
    if (!res.status.ok() && res.retryable && attempt < 3) continue;
    if (!res.status.ok()) co_return StatusError(std::move(res.status));
    co_return std::move(res.message);
  }
}

asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> Channel::Impl::streamRaw(std::string method,
                                                                                       std::string request,
                                                                                       CallOptions o) {
  auto self = shared_from_this();
  std::string encoding;
  auto framed = prepare(method, request, o, encoding);
  if (!framed) co_return framed.error();
  size_t limit = o.max_receive_message_size ? o.max_receive_message_size : opts.max_receive_message_size;
  for (int attempt = 0;; ++attempt) {
    auto conn = ready.load();
    if (!conn || conn->draining) {
      auto cr = co_await asio::co_spawn(strand, getConn(o.wait_for_ready, o.deadline, o.cancel), asio::use_awaitable);
      if (!cr) co_return cr.error();
      conn = *cr;
    }
    auto c = std::make_shared<CCall>(conn->GetStrand(), limit, o.deadline);
    errors::Error err = co_await asio::co_spawn(conn->GetStrand(), startOnConn(conn, c, method, *framed, o, encoding),
                                                asio::use_awaitable);
    if (err) {
      if (c->retryable && attempt < 3) continue;
      co_return err;
    }
    uint64_t cid = watchCancel(o.cancel, conn, c);
    co_return std::shared_ptr<ClientStream>(std::make_shared<ClientStreamImpl>(conn, c, o.cancel, cid));
  }
}

// ---------------------------------------------------------------- Channel

errors::Result<std::shared_ptr<Channel>> Channel::New(std::string target, ChannelOptions options) {
  auto hp = SplitTarget(target);
  if (!hp && !options.dialer) return hp.error();
  auto impl = std::make_shared<Impl>(asio::make_strand(runtime::Executor()));
  impl->target = target;
  if (hp) {
    impl->host = hp->first;
    impl->port = hp->second;
  }
  if (options.tls) {
    if (options.dialer) return errors::Error::New("TLS needs the default TCP dialer");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (auto err = options.tls->ApplyTo(*ctx)) return errors::Error::Wrap(err, "tls roots");
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn));
    impl->tls = std::move(ctx);
  }
  impl->keepalive_ms.store(options.keepalive.interval.count());
  impl->opts = std::move(options);

  Impl* raw = impl.get();
  UnaryInvoker u = [raw](std::string m, std::string r, CallOptions o) { return raw->unaryRaw(std::move(m), std::move(r), std::move(o)); };
  for (auto it = raw->opts.unary_interceptors.rbegin(); it != raw->opts.unary_interceptors.rend(); ++it) {
    u = [ic = *it, next = std::move(u)](std::string m, std::string r, CallOptions o) {
      return ic(std::move(m), std::move(r), std::move(o), next);
    };
  }
  StreamOpener s = [raw](std::string m, std::string r, CallOptions o) { return raw->streamRaw(std::move(m), std::move(r), std::move(o)); };
  for (auto it = raw->opts.stream_interceptors.rbegin(); it != raw->opts.stream_interceptors.rend(); ++it) {
    s = [ic = *it, next = std::move(s)](std::string m, std::string r, CallOptions o) {
      return ic(std::move(m), std::move(r), std::move(o), next);
    };
  }
  impl->unary_chain = std::move(u);
  impl->stream_chain = std::move(s);
  return std::shared_ptr<Channel>(new Channel(std::move(impl)));
}

Channel::Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::~Channel() { Close(); }

asio::awaitable<errors::Result<std::string>> Channel::Unary(std::string method, std::string request,
                                                            CallOptions options) {
  auto impl = impl_;
  co_return co_await impl->unary_chain(std::move(method), std::move(request), std::move(options));
}

asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> Channel::ServerStream(std::string method,
                                                                                    std::string request,
                                                                                    CallOptions options) {
  auto impl = impl_;
  co_return co_await impl->stream_chain(std::move(method), std::move(request), std::move(options));
}

void Channel::Close() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    if (impl->closed) return;
    impl->closed = true;
    impl->setState(ConnectivityState::Shutdown);
    impl->conn.reset();
    impl->ready.store(nullptr);
    impl->notifyAll();
    for (auto& w : impl->all_conns) {
      if (auto c = w.lock()) {
        asio::post(c->GetStrand(), [c] {
          c->closed_by_channel = true;
          c->Close(errors::Error::New("channel closed"));
        });
      }
    }
  });
}

void Channel::Reconnect() {
  auto impl = impl_;
  // Calls made after this returns must not take the old connection, even
  // before the strand gets to the rest: a stream opened right after a
  // network change would otherwise ride a connection that may be dead. The
  // connection that is ready now is the one to leave; one that becomes
  // ready meanwhile stays.
  if (auto old = impl->ready.load()) impl->ready.compare_exchange_strong(old, nullptr);
  asio::post(impl->strand, [impl] {
    if (impl->closed) return;
    impl->backoff = std::chrono::milliseconds(0);
    if (auto old = impl->conn) {
      impl->conn.reset();
      impl->ready.store(nullptr);
      asio::post(old->GetStrand(), [old] { old->Retire(); });
    }
    if (impl->backoff_wait) {
      impl->backoff_wait->cancel();
      impl->backoff_wait = nullptr;
    }
    // A connection attempt under way may be on the old path too; its
    // result still counts (a dead path fails it by its deadline).
    if (impl->state != ConnectivityState::Connecting) {
      impl->setState(ConnectivityState::Idle);
      impl->startConnect();
    }
    impl->notifyAll();
  });
}

ConnectivityState Channel::State() const { return static_cast<ConnectivityState>(impl_->public_state.load()); }
std::chrono::milliseconds Channel::KeepaliveInterval() const {
  return std::chrono::milliseconds(impl_->keepalive_ms.load());
}
const std::string& Channel::Target() const { return impl_->target; }

}  // namespace rpc
