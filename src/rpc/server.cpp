/*
 * Serves gRPC calls over HTTP/2 connections and also runs them in process through Invoke. Each
 * connection keeps its HTTP/2 session and streams on one strand: callbacks collect headers and a
 * single request message, then start the handler as a separate task on the runtime. Streaming
 * replies travel from that task through a locked inbox to the strand, which moves them to the
 * stream's output, while unary replies are posted to the strand whole. Methods, connections,
 * acceptors and health statuses sit in a shared Impl that running calls keep alive, and stopping
 * goes through the connection and closer tables there.
 */
#include "rpc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <filesystem>

#include "logging/log.h"
#include "rpc/channel.h"
#include "rpc/compressor.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/h2conn.h"
#include "rpc/detail/signal.h"
#include "rpc/health.pb.h"
#include "utils/httpdates/httpdates.h"
#include "utils/runtime/runtime.h"

namespace rpc {

using detail::Signal;

// ---------------------------------------------------------------- context

struct CallContext::State {
  // Apart from the trailers and the signal, these fields are filled in before the handler starts
  // and only read afterwards, so they need no lock.
  std::string method;
  Metadata md;
  rpc::Peer peer;
  std::optional<Clock::time_point> deadline;
  // Shared on its own so that a timer or a cancel hook can hold the signal without keeping the
  // whole call state alive.
  std::shared_ptr<Signal> cancel = std::make_shared<Signal>();
  // Guards only the trailers, which a handler may add from more than one task.
  mutable std::mutex mu;
  Metadata trailers;
};

CallContext CallContext::New(std::string method, Metadata md, rpc::Peer peer,
                             std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<State>();
  st->method = std::move(method);
  st->md = std::move(md);
  st->peer = std::move(peer);
  st->deadline = deadline;
  return CallContext(std::move(st));
}

const std::string& CallContext::Method() const { return s_->method; }
const Metadata& CallContext::IncomingMetadata() const { return s_->md; }
const rpc::Peer& CallContext::Peer() const { return s_->peer; }
std::optional<Clock::time_point> CallContext::Deadline() const { return s_->deadline; }
bool CallContext::Cancelled() const { return s_->cancel->Fired(); }
// Returns normally once the call is cancelled or over; as_tuple turns a wait error into a value
// instead of an exception.
asio::awaitable<void> CallContext::Done() const {
  co_await detail::AsyncWait(s_->cancel, asio::as_tuple(asio::use_awaitable));
}
uint64_t CallContext::OnCancel(std::function<void()> fn) const { return s_->cancel->Add(std::move(fn)); }
void CallContext::RemoveOnCancel(uint64_t id) const { s_->cancel->Remove(id); }
// Const because the context is a handle: copies share one State, so a trailer added through one
// copy is seen through the others.
void CallContext::AddTrailer(std::string key, std::string value) const {
  std::lock_guard lock(s_->mu);
  s_->trailers.emplace_back(std::move(key), std::move(value));
}
Metadata CallContext::Trailers() const {
  std::lock_guard lock(s_->mu);
  return s_->trailers;
}

asio::awaitable<errors::Error> MessageWriter::Write(std::string bytes) const {
  // A default-constructed writer has an empty sink; calling it would throw, so the caller gets an
  // Internal status instead.
  if (!sink_) co_return StatusError(Code::Internal, "no message sink");
  co_return co_await sink_(std::move(bytes));
}

// ---------------------------------------------------------------- server state

namespace {

// The streaming flag tells which of the two handlers is set; the other one is empty and must not
// be called.
struct Method {
  bool streaming = false;
  UnaryHandler unary;
  StreamHandler stream;
};

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class ServerConn;

}  // namespace

// Three locks split this state: mu guards the method table, conns_mu the stop flags, connections
// and closers, and health_mu the statuses with their signal. The options are set in New before the
// server is handed out and are read without a lock.
struct Server::Impl {
  ServerOptions opts;
  mutable std::shared_mutex mu;
  std::map<std::string, Method, std::less<>> methods;

  std::mutex conns_mu;
  // Set by both Stop and GracefulStop and not cleared again, so a stopped server cannot be
  // restarted.
  bool stopped = false;
  bool graceful = false;
  // Keyed by address so a connection can remove itself, with a weak pointer so that the table does
  // not keep it alive.
  std::map<ServerConn*, std::weak_ptr<ServerConn>> conns;
  // Starts at 1 because addCloser returns 0 to say that the server has already stopped.
  uint64_t next_closer = 1;
  std::map<uint64_t, std::function<void()>> closers;  // acceptors
  std::shared_ptr<Signal> all_closed = std::make_shared<Signal>();

  std::mutex health_mu;
  std::map<std::string, HealthStatus> health;
  // Stands for one change only: SetServingStatus swaps in a new signal and fires the old one.
  std::shared_ptr<Signal> health_changed = std::make_shared<Signal>();

  // Returns a copy, so the handler runs without the lock and a later registration under the same
  // path leaves a running call alone. The transparent comparator allows lookup by string_view
  // without building a string.
  std::optional<Method> lookup(std::string_view path) const {
    std::shared_lock lock(mu);
    auto it = methods.find(path);
    if (it == methods.end()) return std::nullopt;
    return it->second;
  }

  // The method is taken by value: the coroutine frame then owns the handler object, captures
  // included, until the call ends. An exception from the handler becomes an Unknown status
  // carrying its text, so it ends this call and not the task that runs it.
  asio::awaitable<errors::Result<std::string>> runUnary(Method m, CallContext ctx, std::string req) {
    std::exception_ptr ex;
    try {
      co_return co_await m.unary(ctx, std::move(req));
    } catch (...) {
      ex = std::current_exception();
    }
    std::string text = exceptionText(ex);
    logging::Error().Str("grpcMethod", ctx.Method()).Str("panic", text).Msg("handler crashed");
    co_return StatusError(Code::Unknown, text);
  }

  asio::awaitable<errors::Error> runStream(Method m, CallContext ctx, std::string req, MessageWriter w) {
    std::exception_ptr ex;
    try {
      co_return co_await m.stream(ctx, std::move(req), std::move(w));
    } catch (...) {
      ex = std::current_exception();
    }
    std::string text = exceptionText(ex);
    logging::Error().Str("grpcMethod", ctx.Method()).Str("panic", text).Msg("handler crashed");
    co_return StatusError(Code::Unknown, text);
  }

  // The last connection to leave after a stop fires all_closed, which is what GracefulStop waits
  // for.
  void removeConn(ServerConn* c) {
    std::lock_guard lock(conns_mu);
    conns.erase(c);
    if (stopped && conns.empty()) all_closed->Fire();
  }
};

namespace {

// Limit for two queues of a stream: the inbox, above which a writer waits, and the output, above
// which the strand stops taking more from the inbox. A slow client can therefore hold about two of
// these per stream, plus the messages that cross each limit.
constexpr size_t kWriteHighWater = 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The prefix has 16 characters, so index 16 is the first one after it. "application/grpc+proto"
// passes, while "application/grpc-web" is refused because of its '-'.
bool isGrpcContentType(std::string_view ct) {
  if (ct.substr(0, 16) != "application/grpc") return false;
  return ct.size() == 16 || ct[16] == '+' || ct[16] == ';';
}

// State of one request stream. It belongs to the connection's strand, except for the inbox fields
// under in_mu, the atomic over flag, and resp_compressor, which is fixed before the handler starts
// and then read from its task.
struct SStream {
  int32_t id = 0;
  std::shared_ptr<CallContext::State> ctx = std::make_shared<CallContext::State>();
  std::string method_hdr, path, content_type, encoding, accept_encoding;
  std::optional<Clock::duration> timeout;
  bool bad_timeout = false;
  size_t header_bytes = 0;
  bool headers_too_big = false;
  bool bad_metadata = false;
  detail::Deframer deframer;
  std::vector<detail::Deframer::Message> msgs;
  bool headers_done = false;
  // Set once the handler has been started, so a second end-of-stream event cannot start it again.
  bool dispatched = false;
  bool headers_sent = false;
  // The final answer has been decided; whatever arrives or is written after this is dropped.
  bool responded = false;
  // The HTTP/2 stream is gone, so nothing may be submitted for its id any more.
  bool closed = false;
  std::optional<Method> method;
  std::shared_ptr<const Compressor> resp_compressor;
  detail::OutQueue out;
  std::unique_ptr<asio::steady_timer> deadline_timer;
  // Used as a wake-up, not as a clock: it is set to the far future and cancelled when a waiting
  // writer should look again.
  std::unique_ptr<asio::steady_timer> drain_wake;
  // Messages written by the handler task, not yet moved to `out` by the
  // strand. Writers only take the lock; the strand drains in batches.
  std::mutex in_mu;
  std::deque<std::string> inbox;
  size_t inbox_bytes = 0;
  bool drain_posted = false;
  std::atomic<bool> over{false};  // answered or closed; read off the strand

  explicit SStream(size_t limit) : deframer(limit) {}
};

class ServerConn final : public detail::H2Conn {
 public:
  ServerConn(std::shared_ptr<Server::Impl> srv, std::unique_ptr<ByteStream> s, detail::Strand strand)
      : H2Conn(std::move(s), true, std::move(strand)), srv_(std::move(srv)) {}

  // On the strand.
  void BeginGracefulStop() {
    // A repeated request is a no-op, so GracefulStop and ServeConnection may both ask for it.
    if (Closed() || goaway_started_) return;
    goaway_started_ = true;
    // Shutdown takes two steps. The notice asks the client to open no more streams but refuses
    // none, which covers requests already on their way; after the grace period the second GOAWAY
    // names the last stream taken. That id is read when the timer fires, so streams that arrived
    // in between are included.
    nghttp2_submit_shutdown_notice(session_);
    SignalWrite();
    auto t = std::make_shared<asio::steady_timer>(strand_, srv_->opts.goaway_grace);
    auto me = std::static_pointer_cast<ServerConn>(shared_from_this());
    // The callback holds the timer and the connection, since nothing else keeps this timer alive
    // until it expires.
    t->async_wait([me, t](boost::system::error_code) {
      if (me->Closed()) return;
      nghttp2_submit_goaway(me->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(me->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      me->SignalWrite();
    });
  }

  // Runs on the handler's task: frames one response message of a streaming
  // call and hands it to the strand; waits only while the client is slow.
  static asio::awaitable<errors::Error> enqueue(std::shared_ptr<ServerConn> me, std::shared_ptr<SStream> s,
                                                std::string bytes) {
    // A cheap early exit. The stream may still end right after this test, in which case drainInbox
    // discards the message.
    if (s->over) co_return StatusError(Code::Cancelled, "stream closed");
    if (bytes.size() > me->srv_->opts.max_send_message_size) {
      co_return StatusError(Code::ResourceExhausted, "grpc: message larger than max");
    }
    // Framing and compression happen here on the handler's task, which keeps that work off the
    // strand shared by the connection's other streams.
    auto framed = me->frame(*s, bytes);
    if (!framed) co_return framed.error();
    bool post = false, full = false;
    {
      std::lock_guard lock(s->in_mu);
      s->inbox_bytes += framed->size();
      s->inbox.push_back(std::move(*framed));
      // If nothing is drained in between, two framed messages of 600 KiB bring the inbox to 1200
      // KiB, so the second write waits. The message is already queued by then: waiting delays the
      // writer and does not refuse the data.
      full = s->inbox_bytes > kWriteHighWater;
      // Only the write that finds no drain pending posts one, so ten quick writes cost a single
      // trip to the strand.
      post = !std::exchange(s->drain_posted, true);
    }
    if (post) asio::post(me->strand_, [me, s] { me->drainInbox(s, false); });
    if (full) co_return co_await asio::co_spawn(me->strand_, waitDrained(me, s), asio::use_awaitable);
    co_return errors::Error();
  }

  // Runs on the strand, where the timer and the waiter set may be touched. Each wake-up only means
  // "look again": the loop tests for a closed stream first, then for room in the inbox.
  static asio::awaitable<errors::Error> waitDrained(std::shared_ptr<ServerConn> me, std::shared_ptr<SStream> s) {
    for (;;) {
      if (s->over || me->Closed()) co_return StatusError(Code::Cancelled, "stream closed");
      {
        std::lock_guard lock(s->in_mu);
        if (s->inbox_bytes <= kWriteHighWater) co_return errors::Error();
      }
      if (!s->drain_wake) s->drain_wake = std::make_unique<asio::steady_timer>(me->strand_);
      s->drain_wake->expires_at(asio::steady_timer::time_point::max());
      // Registered before suspending, so that OnWritten finds this stream as soon as output has
      // gone out.
      me->drain_waiters_.insert(s);
      co_await s->drain_wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // On the strand: moves written messages to the stream's output while the
  // output is below the high-water mark (all of them when `all`).
  void drainInbox(const std::shared_ptr<SStream>& s, bool all) {
    bool moved = false, left = false, below = true;
    {
      std::lock_guard lock(s->in_mu);
      // Cleared under the lock that also covers the queue, so a message pushed after this drain
      // posts a new one and is not left behind.
      s->drain_posted = false;
      // After the final answer there is nowhere to send these messages; emptying the inbox also
      // frees their memory.
      if (s->responded || s->closed) {
        s->inbox.clear();
        s->inbox_bytes = 0;
        return;
      }
      // The limit is tested before each append, so one message may carry the output past it.
      // Finishing passes all, because nothing can be sent after the trailers.
      while (!s->inbox.empty() && (all || s->out.bytes < kWriteHighWater)) {
        s->inbox_bytes -= s->inbox.front().size();
        s->out.Append(std::move(s->inbox.front()));
        s->inbox.pop_front();
        moved = true;
      }
      left = !s->inbox.empty();
      below = s->inbox_bytes <= kWriteHighWater;
    }
    if (moved) {
      // Response headers wait for the first message. A call that fails before writing one can then
      // be answered with a single header block.
      if (auto err = ensureHeaders(*s)) return finish(*s, StatusOf(err), {});
      detail::H2Conn::Resume(s->id, s->out);
    }
    // What remains is picked up by OnWritten or by the drain that the next write posts.
    if (left) drain_waiters_.insert(s);
    if (below && s->drain_wake) s->drain_wake->cancel();
  }

  // Ends the call once, whoever asks first: the handler, the deadline or a protocol error. Later
  // callers return at the responded test.
  void finish(SStream& s, const Status& st, const Metadata& extra) {
    if (s.responded) return;
    if (!s.closed) {
      // Everything the handler wrote goes out before the trailers.
      auto it = streams_.find(s.id);
      if (it != streams_.end()) drainInbox(it->second, true);
      // Draining can fail while submitting the headers and then calls finish itself, so the flag
      // has to be tested again.
      if (s.responded) return;
    }
    s.responded = true;
    s.over = true;
    if (s.deadline_timer) s.deadline_timer->cancel();
    std::vector<std::pair<std::string, std::string>> tr;
    tr.emplace_back("grpc-status", std::to_string(static_cast<int>(st.code)));
    if (!st.message.empty()) tr.emplace_back("grpc-message", EncodeGrpcMessage(st.message));
    appendMetadata(tr, extra);
    if (s.closed) return;
    // Nothing has been sent yet, so status and trailers go out in the response headers; the null
    // data provider makes that block end the stream.
    if (!s.headers_sent) {
      auto h = responseHeaders();
      h.insert(h.end(), tr.begin(), tr.end());
      auto nv = toNv(h);
      nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
    } else {
      // Headers are already out, so the status is attached to the output queue and follows the
      // last queued message.
      s.out.end = true;
      s.out.with_trailers = true;
      s.out.trailers = std::move(tr);
      detail::H2Conn::Resume(s.id, s.out);
    }
    SignalWrite();
    // Tells a handler that is still running, for example after a missed deadline, that its result
    // is no longer wanted.
    s.ctx->cancel->Fire();
  }

  // Runs on the strand with the handler's result. The message is queued first and finish then adds
  // the trailers behind it; an error or an oversized reply takes the path with no message at all.
  void finishUnary(SStream& s, const errors::Result<std::string>& r, const Metadata& trailers) {
    if (s.responded || s.closed) return;
    if (!r) return finish(s, StatusOf(r.error()), trailers);
    if (r->size() > srv_->opts.max_send_message_size) {
      return finish(s, Status{Code::ResourceExhausted, "grpc: response larger than max"}, trailers);
    }
    if (auto err = queueMessage(s, *r)) return finish(s, StatusOf(err), trailers);
    finish(s, Status{}, trailers);
  }

  std::shared_ptr<Server::Impl> srv_;

 protected:
  int OnBeginHeaders(const nghttp2_frame* f) override {
    // Only a request's opening header block creates a stream. Request trailers also arrive as
    // HEADERS but in another category, and are ignored.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<SStream>(srv_->opts.max_receive_message_size);
    s->id = f->hd.stream_id;
    streams_[s->id] = s;
    return 0;
  }

  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) override {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = streams_.find(f->hd.stream_id);
    if (it == streams_.end()) return 0;
    SStream& s = *it->second;
    // Counts 32 bytes of overhead per field, as HTTP/2 does for its header list limit: "te:
    // trailers" counts as 2 + 8 + 32 = 42.
    s.header_bytes += name.size() + value.size() + 32;
    // Later fields are dropped once the limit is passed, but the stream stays so that
    // onRequestHeaders can answer with a status.
    if (s.header_bytes > srv_->opts.max_header_list_size) s.headers_too_big = true;
    if (s.headers_too_big) return 0;
    if (name == ":method") {
      s.method_hdr = value;
    } else if (name == ":path") {
      s.path = value;
    } else if (name.starts_with(":")) {
      // :scheme and :authority carry nothing a gRPC handler uses.
    } else if (name == "content-type") {
      s.content_type = value;
    } else if (name == "grpc-timeout") {
      s.timeout = DecodeTimeout(value);
      // Only noted here, like bad metadata below; the answer has to wait until the header block is
      // complete.
      if (!s.timeout) s.bad_timeout = true;
    } else if (name == "grpc-encoding") {
      s.encoding = value;
    } else if (name == "grpc-accept-encoding") {
      s.accept_encoding = value;
    } else if (name == "te" || name == "connection") {
    } else if (endsWith(name, "-bin")) {
      // Binary metadata travels as base64 and is decoded here, so handlers see the raw bytes.
      auto v = detail::Base64Decode(value);
      if (!v) {
        s.bad_metadata = true;
      } else {
        s.ctx->md.emplace_back(std::string(name), std::move(*v));
      }
    } else {
      s.ctx->md.emplace_back(std::string(name), std::string(value));
    }
    return 0;
  }

  int OnFrameRecv(const nghttp2_frame* f) override {
    auto it = streams_.find(f->hd.stream_id);
    if (it == streams_.end()) return 0;
    // A copy of the pointer, so the stream outlives its map entry while the handlers below use it.
    auto s = it->second;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      onRequestHeaders(*s);
    }
    // A HEADERS frame can end the stream as well, so a request without a body passes through both
    // steps, headers first.
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      onRequestEnd(s);
    }
    return 0;
  }

  int OnDataChunk(uint8_t, int32_t id, const uint8_t* data, size_t len) override {
    // Requests are bounded by the receive limit, so their bytes are taken
    // at once.
    nghttp2_session_consume(session_, id, len);
    // The bytes were given back before this lookup because the connection window is shared: data
    // for a stream that is gone or already answered must not use it up.
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    SStream& s = *it->second;
    if (s.responded || !s.headers_done) return 0;
    // Chunks do not follow message boundaries; the deframer keeps a partial message and appends
    // only complete ones to msgs.
    auto r = s.deframer.Feed(data, len, s.msgs);
    if (r == detail::Deframer::Result::TooLarge) {
      finish(s, Status{Code::ResourceExhausted, "grpc: received message larger than max (" +
                                                    std::to_string(s.deframer.DeclaredLength()) + " vs. " +
                                                    std::to_string(srv_->opts.max_receive_message_size) + ")"},
             {});
    } else if (r == detail::Deframer::Result::BadFlag) {
      // Client streaming is not supported, so a second message is refused as soon as it is
      // complete, without waiting for the end of the request.
      finish(s, Status{Code::Internal, "grpc: invalid compressed flag in message"}, {});
    } else if (s.msgs.size() > 1) {
      finish(s, Status{Code::Internal, "grpc: more than one request message for a unary or server-streaming call"},
             {});
    }
    return 0;
  }

  // Cuts every tie to the stream: the deadline timer stops, a writer in waitDrained wakes to see
  // over, and the cancel signal reaches the handler. The handler's task may still hold the stream
  // object after this.
  int OnStreamClose(int32_t id, uint32_t) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto s = it->second;
    streams_.erase(it);
    s->closed = true;
    s->over = true;
    if (s->deadline_timer) s->deadline_timer->cancel();
    if (s->drain_wake) s->drain_wake->cancel();
    drain_waiters_.erase(s);
    // A stream that ends before we answered was cancelled by the client.
    s->ctx->cancel->Fire();
    return 0;
  }

  void OnClosed(const errors::Error&) override {
    // Taken out of the member first, so the loop walks a map that nothing else can change.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      s->closed = true;
      s->over = true;
      if (s->deadline_timer) s->deadline_timer->cancel();
      if (s->drain_wake) s->drain_wake->cancel();
      s->ctx->cancel->Fire();
    }
    drain_waiters_.clear();
  }

  void OnWritten() override {
    // Moved out before the loop because drainInbox puts a stream back into drain_waiters_ when
    // messages remain.
    auto waiting = std::move(drain_waiters_);
    drain_waiters_.clear();
    for (const auto& s : waiting) drainInbox(s, false);
  }

 private:
  // The entries point into the strings of h, so h must stay alive and unchanged until the submit
  // call returns; nghttp2 copies names and values at that point.
  static std::vector<nghttp2_nv> toNv(std::vector<std::pair<std::string, std::string>>& h) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(h.size());
    for (auto& [k, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  static void appendMetadata(std::vector<std::pair<std::string, std::string>>& out, const Metadata& md) {
    for (const auto& [k, v] : md) {
      // HTTP/2 wants lower-case field names. Lowering comes before the reserved test, so
      // "Grpc-Status" cannot slip past it and clash with the real status.
      std::string key = lower(k);
      if (IsReservedHeader(key)) continue;
      out.emplace_back(key, endsWith(key, "-bin") ? detail::Base64Encode(v) : v);
    }
  }

  // Called from the handler's task for streams and from the strand for unary replies, so it must
  // touch nothing of the stream but resp_compressor.
  errors::Result<std::string> frame(SStream& s, std::string_view bytes) {
    std::string framed;
    if (s.resp_compressor) {
      std::string z;
      if (auto err = s.resp_compressor->CompressMessage(bytes, z)) {
        return StatusError(Code::Internal, "grpc: failed to compress the response: " + err.Message());
      }
      framed.reserve(z.size() + detail::kFrameHeader);
      detail::AppendFrame(framed, true, z);
    } else {
      framed.reserve(bytes.size() + detail::kFrameHeader);
      detail::AppendFrame(framed, false, bytes);
    }
    return framed;
  }

  std::vector<std::pair<std::string, std::string>> responseHeaders() const {
    std::vector<std::pair<std::string, std::string>> h = {{":status", "200"},
                                                          {"content-type", "application/grpc"},
                                                          {"grpc-accept-encoding", AcceptEncodingHeader()}};
    // The date header is optional and appears only when the options supply a clock.
    if (srv_->opts.date_clock) h.emplace_back("date", httpdates::Format(srv_->opts.date_clock()));
    return h;
  }

  errors::Error ensureHeaders(SStream& s) {
    if (s.headers_sent) return {};
    // Set before submitting, so that a failed submit is not tried again by the finish that follows
    // it.
    s.headers_sent = true;
    auto h = responseHeaders();
    if (s.resp_compressor) h.emplace_back("grpc-encoding", std::string(s.resp_compressor->Name()));
    auto nv = toNv(h);
    // The provider reads from s.out whenever the session has room to send, so messages may be
    // appended after the headers are submitted.
    auto prd = Provider(s.out);
    int rv = nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &prd);
    if (rv != 0) return StatusError(Code::Internal, std::string("http2: ") + nghttp2_strerror(rv));
    return {};
  }

  // The unary way out: already on the strand, it skips the inbox. Framing comes before the
  // headers, so a compression failure can still be answered without a response body.
  errors::Error queueMessage(SStream& s, std::string_view bytes) {
    auto framed = frame(s, bytes);
    if (!framed) return framed.error();
    if (auto err = ensureHeaders(s)) return err;
    s.out.Append(std::move(*framed));
    return {};
  }

  // For requests that are not gRPC at all: a bare HTTP status with no body and no grpc-status.
  void respondHttp(SStream& s, const char* status) {
    s.responded = true;
    std::vector<std::pair<std::string, std::string>> h = {{":status", status}};
    auto nv = toNv(h);
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
    SignalWrite();
  }

  void onRequestHeaders(SStream& s) {
    s.headers_done = true;
    // Tested first because an oversized header list was cut short, which makes a missing method or
    // content type meaningless.
    if (s.headers_too_big) {
      return finish(s, Status{Code::ResourceExhausted, "header list size exceeds the limit"}, {});
    }
    if (s.method_hdr != "POST") return respondHttp(s, "405");
    if (!isGrpcContentType(s.content_type)) return respondHttp(s, "415");
    if (s.bad_timeout) return finish(s, Status{Code::Internal, "malformed grpc-timeout"}, {});
    if (s.bad_metadata) return finish(s, Status{Code::Internal, "malformed binary metadata"}, {});
    // Resolved before the body arrives, so an unknown method is refused without waiting for the
    // message.
    s.method = srv_->lookup(s.path);
    if (!s.method) return finish(s, Status{Code::Unimplemented, "unknown method " + s.path}, {});
    if (!s.encoding.empty() && s.encoding != "identity") {
      auto c = GetCompressor(s.encoding);
      if (!c) {
        return finish(
            s, Status{Code::Unimplemented, "grpc: Decompressor is not installed for grpc-encoding \"" + s.encoding + "\""},
            {});
      }
      // Answer in the client's encoding: it evidently has that compressor.
      s.resp_compressor = std::move(c);
    }
    s.ctx->method = s.path;
    s.ctx->peer = RemotePeer();
    if (s.timeout) {
      // The timeout is relative and counts from the arrival of the headers, so time spent
      // receiving the body uses it up too.
      s.ctx->deadline = Clock::now() + *s.timeout;
      s.deadline_timer = std::make_unique<asio::steady_timer>(strand_, *s.ctx->deadline);
      auto me = std::static_pointer_cast<ServerConn>(shared_from_this());
      // Weak because the stream owns the timer; a strong pointer in the callback would keep the
      // stream alive until the deadline.
      std::weak_ptr<SStream> ws = streams_[s.id];
      s.deadline_timer->async_wait([me, ws](boost::system::error_code ec) {
        auto sp = ws.lock();
        if (ec || !sp || sp->responded) return;
        me->finish(*sp, Status{Code::DeadlineExceeded, "context deadline exceeded"}, {});
      });
    }
  }

  void onRequestEnd(const std::shared_ptr<SStream>& s) {
    // An error found earlier has already been answered, and the end of the request must not add a
    // second answer.
    if (s->responded || s->dispatched || !s->headers_done) return;
    // Pending bytes mean that the request ended inside a message. An empty body fails here too,
    // since it yields no message.
    if (s->msgs.size() != 1 || s->deframer.Pending() != 0) {
      return finish(*s, Status{Code::Internal, "grpc: expected exactly one request message"}, {});
    }
    auto msg = std::move(s->msgs.front());
    s->msgs.clear();
    std::string req;
    if (msg.compressed) {
      if (s->encoding.empty() || s->encoding == "identity") {
        return finish(*s, Status{Code::Internal, "grpc: compressed flag set with identity or empty encoding"}, {});
      }
      // onRequestHeaders has already refused an encoding without a compressor, so this lookup
      // repeats one that succeeded.
      auto c = GetCompressor(s->encoding);
      // The limit applies again to the unpacked size, since a small compressed message can expand
      // far beyond it.
      if (auto err = c->DecompressMessage(msg.payload, srv_->opts.max_receive_message_size, req)) {
        if (err.As<DecompressLimitExceeded>()) {
          return finish(*s, Status{Code::ResourceExhausted, "grpc: received message after decompression larger than max"},
                        {});
        }
        return finish(*s, Status{Code::Internal, "grpc: failed to decompress the received message: " + err.Message()},
                      {});
      }
    } else {
      req = std::move(msg.payload);
    }
    s->dispatched = true;
    auto me = std::static_pointer_cast<ServerConn>(shared_from_this());
    // The handler runs on the runtime and not on the strand, so slow handler code does not hold up
    // the connection. It gets its own copy of the method.
    asio::co_spawn(runtime::Executor(), runHandler(me, s, *s->method, std::move(req)), asio::detached);
  }

  static asio::awaitable<void> finishOn(std::shared_ptr<ServerConn> me, std::shared_ptr<SStream> s, Status st,
                                        Metadata trailers) {
    me->Batch([&] { me->finish(*s, st, trailers); });
    co_return;
  }

  // Static with everything passed by value: the coroutine frame itself keeps the connection and
  // the stream alive, even if the client leaves while the handler runs.
  static asio::awaitable<void> runHandler(std::shared_ptr<ServerConn> me, std::shared_ptr<SStream> s, Method m,
                                          std::string req) {
    CallContext ctx(s->ctx);
    if (!m.streaming) {
      auto r = co_await me->srv_->runUnary(m, ctx, std::move(req));
      // Nothing waits for the reply to be queued, so the handler's task ends
      // here instead of coming back from the strand.
      asio::post(me->strand_, [me, s, r = std::move(r), trailers = ctx.Trailers()] {
        me->Batch([&] { me->finishUnary(*s, r, trailers); });
      });
      co_return;
    }
    // The lambda is no coroutine; it passes copies of its captures to enqueue, whose frame owns
    // them from then on.
    MessageWriter w([me, s](std::string bytes) { return enqueue(me, s, std::move(bytes)); });
    auto err = co_await me->srv_->runStream(m, ctx, std::move(req), std::move(w));
    // Trailers are read only after the handler has returned, so those it added last are included.
    co_await asio::co_spawn(me->strand_, finishOn(me, s, StatusOf(err), ctx.Trailers()), asio::use_awaitable);
  }

  std::map<int32_t, std::shared_ptr<SStream>> streams_;
  std::set<std::shared_ptr<SStream>> drain_waiters_;
  bool goaway_started_ = false;
};

}  // namespace

// ---------------------------------------------------------------- Server

std::shared_ptr<Server> Server::New(ServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The connections hold Impl and not this object, so they would go on after it without this call.
Server::~Server() { Stop(); }

void Server::RegisterUnary(std::string method, UnaryHandler handler) {
  UnaryHandler h = std::move(handler);
  // Wrapping goes from last to first, which makes the first interceptor the outermost: with [A, B]
  // a call runs A, then B, then the handler. The chain is built once, at registration.
  for (auto it = impl_->opts.unary_interceptors.rbegin(); it != impl_->opts.unary_interceptors.rend(); ++it) {
    h = [ic = *it, next = std::move(h)](CallContext ctx, std::string req) { return ic(std::move(ctx), std::move(req), next); };
  }
  std::unique_lock lock(impl_->mu);
  // Registering a path again replaces its handler for new calls; calls in progress keep the copy
  // they looked up.
  impl_->methods[std::move(method)] = Method{false, std::move(h), nullptr};
}

void Server::RegisterStream(std::string method, StreamHandler handler) {
  StreamHandler h = std::move(handler);
  for (auto it = impl_->opts.stream_interceptors.rbegin(); it != impl_->opts.stream_interceptors.rend(); ++it) {
    h = [ic = *it, next = std::move(h)](CallContext ctx, std::string req, MessageWriter w) {
      return ic(std::move(ctx), std::move(req), std::move(w), next);
    };
  }
  std::unique_lock lock(impl_->mu);
  impl_->methods[std::move(method)] = Method{true, nullptr, std::move(h)};
}

bool Server::HasMethod(const std::string& method) const { return impl_->lookup(method).has_value(); }

void Server::SetServingStatus(std::string service, HealthStatus status) {
  std::shared_ptr<Signal> old;
  {
    std::lock_guard lock(impl_->health_mu);
    impl_->health[std::move(service)] = status;
    // Status and signal change under one lock, so a watcher sees either the old pair or the new
    // one. Firing waits until the lock is released, so watcher callbacks do not run under
    // health_mu.
    old = std::exchange(impl_->health_changed, std::make_shared<Signal>());
  }
  old->Fire();
}

void Server::RegisterHealthService(HealthStatus overall) {
  SetServingStatus("", overall);
  // Weak because Impl owns these handlers; a strong pointer would form a cycle and Impl would
  // never be freed.
  std::weak_ptr<Impl> wimpl = impl_;
  RegisterUnary("/grpc.health.v1.Health/Check",
                [wimpl](CallContext, std::string bytes) -> asio::awaitable<errors::Result<std::string>> {
                  grpc::health::v1::HealthCheckRequest req;
                  if (!req.ParseFromString(bytes)) co_return StatusError(Code::Internal, "grpc: failed to unmarshal the request");
                  auto impl = wimpl.lock();
                  if (!impl) co_return StatusError(Code::Unavailable, "server stopped");
                  std::lock_guard lock(impl->health_mu);
                  auto it = impl->health.find(req.service());
                  // Check reports an unknown service as an error, whereas Watch sends
                  // ServiceUnknown and keeps waiting, since the service may be registered later.
                  if (it == impl->health.end()) co_return StatusError(Code::NotFound, "unknown service");
                  grpc::health::v1::HealthCheckResponse res;
                  res.set_status(static_cast<grpc::health::v1::HealthCheckResponse::ServingStatus>(it->second));
                  co_return res.SerializeAsString();
                });
  RegisterStream("/grpc.health.v1.Health/Watch",
                 [wimpl](CallContext ctx, std::string bytes, MessageWriter w) -> asio::awaitable<errors::Error> {
                   grpc::health::v1::HealthCheckRequest req;
                   if (!req.ParseFromString(bytes)) co_return StatusError(Code::Internal, "grpc: failed to unmarshal the request");
                   // Starts empty so that the first pass differs from any status and the client
                   // gets the current one at once.
                   std::optional<HealthStatus> last;
                   while (!ctx.Cancelled()) {
                     auto impl = wimpl.lock();
                     if (!impl) co_return StatusError(Code::Unavailable, "server stopped");
                     HealthStatus cur = HealthStatus::ServiceUnknown;
                     std::shared_ptr<Signal> changed;
                     {
                       std::lock_guard lock(impl->health_mu);
                       auto it = impl->health.find(req.service());
                       if (it != impl->health.end()) cur = it->second;
                       // Taken together with the status, so a change made after this lock is
                       // released fires exactly the signal waited on below.
                       changed = impl->health_changed;
                     }
                     // Released before the wait, so an idle watcher does not keep the server state
                     // alive.
                     impl.reset();
                     if (cur != last) {
                       grpc::health::v1::HealthCheckResponse res;
                       res.set_status(static_cast<grpc::health::v1::HealthCheckResponse::ServingStatus>(cur));
                       if (auto err = co_await w.Write(res.SerializeAsString())) co_return err;
                       last = cur;
                     }
                     // One fresh signal per round joins both reasons to wake, cancellation and a
                     // status change. Both hooks are removed afterwards so they do not pile up
                     // over a long watch.
                     auto wake = std::make_shared<Signal>();
                     uint64_t a = ctx.OnCancel([wake] { wake->Fire(); });
                     uint64_t b = changed->Add([wake] { wake->Fire(); });
                     co_await detail::AsyncWait(wake, asio::as_tuple(asio::use_awaitable));
                     ctx.RemoveOnCancel(a);
                     changed->Remove(b);
                   }
                   co_return errors::Error();
                 });
}

// Runs a registered method without a connection: no framing, compression or size limits. Even a
// unary reply is delivered through the writer, and the result carries only status and trailers.
asio::awaitable<InvokeResult> Server::Invoke(std::string method, Metadata metadata, std::string request,
                                             MessageWriter writer, InvokeOptions options) {
  auto impl = impl_;  // the call may outlive this object
  auto m = impl->lookup(method);
  if (!m) co_return InvokeResult{Status{Code::Unimplemented, "unknown method " + method}, {}};
  auto st = std::make_shared<CallContext::State>();
  st->method = method;
  st->md = std::move(metadata);
  st->peer = options.peer;
  st->deadline = options.deadline;
  CallContext ctx(st);
  uint64_t cancel_id = 0;
  // Links the caller's cancellation to this call's own signal. The hook holds just the signal and
  // is removed once the handler is done.
  if (options.cancel) cancel_id = options.cancel->OnCancel([sig = st->cancel] { sig->Fire(); });
  std::shared_ptr<asio::steady_timer> timer;
  if (options.deadline) {
    timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, *options.deadline);
    timer->async_wait([sig = st->cancel](boost::system::error_code ec) {
      // Cancelling the timer below also runs this callback, with an error code; only a real expiry
      // may cancel the call.
      if (!ec) sig->Fire();
    });
  }
  Status status;
  if (!m->streaming) {
    auto r = co_await impl->runUnary(*m, ctx, std::move(request));
    if (r) {
      if (auto err = co_await writer.Write(std::move(*r))) status = StatusOf(err);
    } else {
      status = StatusOf(r.error());
    }
  } else {
    status = StatusOf(co_await impl->runStream(*m, ctx, std::move(request), writer));
  }
  if (timer) timer->cancel();
  if (options.cancel) options.cancel->Remove(cancel_id);
  // A handler that ignores cancellation and succeeds too late is still reported as past its
  // deadline, while an error it returned itself is kept.
  if (options.deadline && Clock::now() >= *options.deadline && status.ok()) {
    status = Status{Code::DeadlineExceeded, "context deadline exceeded"};
  }
  // Wakes whatever the handler left waiting on this context, as finish does for calls from the
  // network.
  st->cancel->Fire();
  co_return InvokeResult{std::move(status), ctx.Trailers()};
}

asio::awaitable<errors::Error> Server::ServeConnection(std::unique_ptr<ByteStream> stream, std::string already_read) {
  // The connection may outlive the Server object (only Stop ends it), so
  // the coroutine holds the shared state itself instead of reaching it
  // through `this`.
  auto impl = impl_;
  auto strand = asio::make_strand(runtime::Executor());
  auto conn = std::make_shared<ServerConn>(impl, std::move(stream), strand);
  {
    // The stopped test and the insertion share one lock, so a stop either finds this connection in
    // the table or the connection is turned away here.
    std::lock_guard lock(impl->conns_mu);
    if (impl->stopped) {
      co_return errors::Error::New("server stopped");
    }
    impl->conns[conn.get()] = conn;
  }
  detail::SessionSettings st;
  st.max_concurrent_streams = impl->opts.max_concurrent_streams;
  st.stream_window = impl->opts.stream_window;
  st.connection_window = impl->opts.connection_window;
  st.max_header_list_size = impl->opts.max_header_list_size;
  // Nothing runs on the strand before Start spawns the connection's loops.
  errors::Error err = conn->Start(st, std::move(already_read));
  if (!err) {
    bool graceful;
    {
      std::lock_guard lock(impl->conns_mu);
      // GracefulStop may have run after this connection entered the table, so the flag is read
      // again once the session has started.
      graceful = impl->graceful;
    }
    if (graceful) asio::post(strand, [conn] { conn->BeginGracefulStop(); });
    co_await asio::co_spawn(strand, conn->WaitClosed(), asio::use_awaitable);
  }
  // Must run after a failed Start as well, or GracefulStop would wait for an entry that does not
  // go away.
  impl->removeConn(conn.get());
  co_return err;
}

namespace {

template <class Acceptor>
asio::awaitable<errors::Error> acceptLoop(std::shared_ptr<Server> srv, std::shared_ptr<Server::Impl> impl,
                                          std::shared_ptr<Acceptor> acc) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(impl->conns_mu);
      // Closing the acceptor is how a stop ends this loop, so an accept error after it counts as a
      // normal end.
      if (impl->stopped) co_return errors::Error();
      if (ec == asio::error::operation_aborted) co_return errors::Error();
      if (ec != asio::error::connection_aborted && ec != asio::error::no_descriptors &&
          ec != asio::error::no_buffer_space) {
        co_return errors::Error::New("accept: " + ec.message());
      }
      continue;
    }
    // co_spawn keeps the function object until the coroutine is done, so the captured server and
    // socket stay valid. Each connection runs on its own and its result is dropped.
    asio::co_spawn(runtime::Executor(),
                   [srv, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                     co_await srv->ServeConnection(WrapStream(std::move(s)), "");
                   },
                   asio::detached);
  }
}

template <class Acceptor>
asio::awaitable<errors::Error> serveAcceptor(std::shared_ptr<Server> srv, std::shared_ptr<Server::Impl> impl,
                                             Acceptor acceptor) {
  auto strand = asio::make_strand(runtime::Executor());
  auto acc = std::make_shared<Acceptor>(std::move(acceptor));
  uint64_t id;
  {
    std::lock_guard lock(impl->conns_mu);
    if (impl->stopped) co_return errors::Error::New("server stopped");
    id = impl->next_closer++;
    // The closer only posts: the loop uses the acceptor on this strand, so the close has to happen
    // there too. The shared pointer keeps the acceptor alive for a close that runs after the loop
    // has ended.
    impl->closers[id] = [strand, acc] {
      asio::post(strand, [acc] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    };
  }
  auto err = co_await asio::co_spawn(strand, acceptLoop(srv, impl, acc), asio::use_awaitable);
  {
    std::lock_guard lock(impl->conns_mu);
    // Stop may already have taken the closer out of the table; erasing a missing id does nothing.
    impl->closers.erase(id);
  }
  co_return err;
}

}  // namespace

asio::awaitable<errors::Error> Server::ServeTcp(asio::ip::tcp::acceptor acceptor) {
  co_return co_await serveAcceptor(shared_from_this(), impl_, std::move(acceptor));
}

asio::awaitable<errors::Error> Server::ServeUnix(std::string path) {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  using proto = asio::local::stream_protocol;
  std::error_code rm_ec;
  // The error is ignored because a missing file is the usual case, and a path that stays occupied
  // makes bind fail below.
  std::filesystem::remove(path, rm_ec);  // a stale socket file of an earlier run
  proto::acceptor acc(runtime::Executor());
  boost::system::error_code ec;
  acc.open(proto(), ec);
  // Each step runs only if the one before it worked, so the message reports the first failure.
  if (!ec) acc.bind(proto::endpoint(path), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return errors::Error::New("listen on " + path + ": " + ec.message());
  co_return co_await serveAcceptor(shared_from_this(), impl_, std::move(acc));
#else
  co_return errors::Error::New("unix sockets are not supported on this system");
#endif
}

// On a stopped server the function is neither stored nor called and the result is 0, so the caller
// has to close its acceptor itself.
uint64_t Server::addCloser(std::function<void()> close) {
  std::lock_guard lock(impl_->conns_mu);
  if (impl_->stopped) return 0;
  uint64_t id = impl_->next_closer++;
  impl_->closers[id] = std::move(close);
  return id;
}

void Server::removeCloser(uint64_t id) {
  std::lock_guard lock(impl_->conns_mu);
  impl_->closers.erase(id);
}

// Asks everything to close and returns without waiting. The work is collected under the lock and
// run after it, because closers and connections use conns_mu themselves.
void Server::Stop() {
  std::vector<std::shared_ptr<ServerConn>> conns;
  std::map<uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(impl_->conns_mu);
    impl_->stopped = true;
    // Swapping empties the table, so a second Stop, such as the one from the destructor, does not
    // run the same closers again.
    closers.swap(impl_->closers);
    for (auto& [p, w] : impl_->conns) {
      // Skips connections that are already being destroyed; the strong pointers keep the others
      // alive until the posted close has run.
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    if (impl_->conns.empty()) impl_->all_closed->Fire();
  }
  for (auto& [id, fn] : closers) fn();
  for (auto& c : conns) {
    asio::post(c->GetStrand(), [c] { c->Close(errors::Error::New("server stopped")); });
  }
}

asio::awaitable<void> Server::GracefulStop() {
  std::vector<std::shared_ptr<ServerConn>> conns;
  std::map<uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(impl_->conns_mu);
    impl_->stopped = true;
    // Set together with stopped, for connections that are in the table but have not started their
    // session yet.
    impl_->graceful = true;
    closers.swap(impl_->closers);
    for (auto& [p, w] : impl_->conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    if (impl_->conns.empty()) impl_->all_closed->Fire();
  }
  for (auto& [id, fn] : closers) fn();
  for (auto& c : conns) {
    asio::post(c->GetStrand(), [c] { c->BeginGracefulStop(); });
  }
  // Waits without a time limit for the running calls to finish; a Stop in the meantime closes the
  // remaining connections and so ends the wait.
  co_await detail::AsyncWait(impl_->all_closed, asio::as_tuple(asio::use_awaitable));
}

bool Server::Stopped() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->stopped;
}

}  // namespace rpc
