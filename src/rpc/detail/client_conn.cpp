/*
 * Drives the client half of an HTTP/2 connection on top of nghttp2, mapping stream ids to calls.
 * startCall submits a request, then the nghttp2 callbacks collect headers, split data into
 * messages and turn trailers, resets or connection loss into one final status through finishCall.
 * Waiting tasks are not resumed inside a callback: wake queues them for OnBatchEnd or posts them.
 * Received bytes are credited back to the peer according to how much the application has yet to
 * read. The owner is told when the connection stops taking calls and when it closes, and a
 * keepalive loop closes a connection whose ping goes unanswered.
 */
#include "rpc/detail/client_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "rpc/detail/framing.h"

namespace rpc::detail {
namespace {

// Expects a key already in lower case. A colon is refused, so metadata cannot add a pseudo-header
// such as ":path".
bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool validValue(std::string_view v) {
  // Reading bytes as unsigned keeps those above 0x7f from turning negative and being judged as
  // control characters. An empty value passes.
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Used for a reply that is not 200 and either goes on after its headers or ends without a
// grpc-status.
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
    // Even a clean close is an error here, because this is asked only for calls that no trailers
    // have finished.
    case NGHTTP2_NO_ERROR:
      return {Code::Internal, "server closed the stream without sending trailers"};
    default:
      return {Code::Internal, "stream terminated by RST_STREAM with error code: " + std::to_string(code)};
  }
}

}  // namespace

// ka_timer_ is built from the base's strand_, since the strand parameter has already been moved
// from.
ClientConn::ClientConn(std::unique_ptr<ByteStream> s, Strand strand, std::weak_ptr<ConnOwner> owner,
                       std::string scheme, std::string authority, const ChannelOptions& o)
    : H2Conn(std::move(s), false, std::move(strand)),
      owner_(std::move(owner)),
      scheme_(std::move(scheme)),
      authority_(std::move(authority)),
      user_agent_(o.user_agent),
      stream_window_(o.stream_window),
      max_header_list_(o.max_header_list_size),
      keepalive_(o.keepalive),
      ka_timer_(strand_) {}

void ClientConn::Retire() {
  draining = true;
  retired_ = true;
  // With calls still open the close is left to OnStreamClose, when the last one leaves the map.
  // The owner is not notified here.
  if (calls_.empty() && !Closed()) Close(errors::Error::New("connection retired"));
}

void ClientConn::StartKeepalive() {
  auto owner = owner_.lock();
  if (!owner || owner->KeepaliveMs() <= 0) return;
  // The loop holds a strong reference, so the connection stays alive until the loop ends.
  auto me = std::static_pointer_cast<ClientConn>(shared_from_this());
  asio::co_spawn(strand_, [me] { return me->keepaliveLoop(); }, asio::detached);
}

errors::Error ClientConn::startCall(const std::shared_ptr<CCall>& c, const std::string& method, std::string framed,
                        const CallOptions& o, const std::string& encoding) {
  if (Closed() || draining) {
    // Nothing has been sent yet, so the call can be tried on another connection.
    c->retryable = true;
    return StatusError(Code::Unavailable, "connection is closing");
  }
  std::vector<std::pair<std::string, std::string>> h;
  // Ten covers the eight fixed headers plus the optional encoding and timeout.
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
  // The time left is sent, not a point in time, so the two clocks need not agree.
  if (o.deadline) h.emplace_back("grpc-timeout", EncodeTimeout(*o.deadline - Clock::now()));
  for (const auto& [k, v] : o.metadata) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
    // Reserved names are skipped silently, whereas a bad key or value fails the call before
    // anything is submitted.
    if (IsReservedHeader(key)) continue;
    if (!validKey(key)) return StatusError(Code::Internal, "invalid metadata key \"" + key + "\"");
    // Binary values may hold any byte, so they are encoded instead of checked.
    if (endsWith(key, "-bin")) {
      h.emplace_back(key, Base64Encode(v));
    } else {
      if (!validValue(v)) return StatusError(Code::Internal, "invalid metadata value for key \"" + key + "\"");
      h.emplace_back(key, v);
    }
  }
  std::vector<nghttp2_nv> nv;
  nv.reserve(h.size());
  for (auto& [k, v] : h) {
    // These entries point into h, which must not change until the submit. Without the no-copy
    // flags nghttp2 copies names and values, so h may die afterwards.
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  c->out.Append(std::move(framed));
  // The whole request is one message, so the queue is marked as ended before nghttp2 first reads
  // it.
  c->out.end = true;
  auto prd = Provider(c->out);
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &prd, nullptr);
  if (id < 0) {
    c->retryable = id == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED || id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    // Stream ids cannot be reused within a connection, so once they run out it can take no further
    // call and the owner is told.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) markDraining(false);
    return StatusError(Code::Unavailable, std::string("http2: ") + nghttp2_strerror(id));
  }
  c->id = id;
  // The map keeps the call, and with it the queue the provider reads from, alive until the stream
  // or connection closes.
  calls_[id] = c;
  SignalWrite();
  return {};
}

void ClientConn::finishCall(CCall& c, Status st, bool rst) {
  // The first outcome wins; a late cancel, deadline or reset changes nothing.
  if (c.done) return;
  c.done = true;
  c.status = std::move(st);
  // A reset makes sense only for a stream that was submitted and is still open. The call stays in
  // the map until OnStreamClose removes it.
  if (rst && c.id > 0 && !Closed() && calls_.count(c.id)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c.id, NGHTTP2_CANCEL);
    SignalWrite();
  }
  // Runs after done is set, as trailers are copied only then, and before wake, so that a resumed
  // reader finds them.
  publishMeta(c);
  c.deadline_timer.cancel();
  wake(c);
}

void ClientConn::wake(CCall& c) {
  // Nothing is lost without a waiter, because waitCall checks the call's state before it sleeps.
  if (!c.waiter) return;
  auto sp = c.shared_from_this();
  if (Batching()) {
    // A call may be queued twice in one batch; the extra Resume finds no waiter or causes one more
    // check.
    woken_.push_back(std::move(sp));
    return;
  }
  asio::post(strand_, [sp] { sp->Resume(); });
}

void ClientConn::took(CCall& c, size_t n) {
  // Clamped so that the unsigned count cannot wrap below zero.
  c.queued_bytes -= std::min(c.queued_bytes, n);
  // Withheld bytes are credited once half the window or less is queued. With a window of 65536,
  // going from 40000 queued to 30000 passes the 32768 mark and releases them all.
  if (c.unconsumed > 0 && c.queued_bytes <= stream_window_ / 2) {
    if (c.id > 0 && calls_.count(c.id)) {
      nghttp2_session_consume(session_, c.id, c.unconsumed);
    } else if (!Closed()) {
      // Without an open stream only the connection's shared window is left to credit.
      nghttp2_session_consume_connection(session_, c.unconsumed);
    }
    c.unconsumed = 0;
    SignalWrite();
  }
}

int ClientConn::OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = calls_.find(f->hd.stream_id);
  if (it == calls_.end()) return 0;
  CCall& c = *it->second;
  // HTTP/2 counts 32 extra bytes per field, so ":status" with "200" adds 42. The sum runs on from
  // the headers into the trailers.
  c.header_bytes += name.size() + value.size() + 32;
  if (c.header_bytes > max_header_list_) c.headers_too_big = true;
  // Returning 0 keeps the session going for the other calls; OnFrameRecv fails this one when the
  // header block is complete.
  if (c.headers_too_big) return 0;
  bool initial = f->headers.cat == NGHTTP2_HCAT_RESPONSE;
  if (name == ":status") {
    int st = 0;
    // "200" builds up as 2, 20, 200.
    for (char ch : value) st = st * 10 + (ch - '0');
    c.http_status = st;
    return 0;
  }
  if (initial && name == "content-type") c.content_type = value;
  if (initial && name == "grpc-encoding") c.encoding = value;
  Metadata& md = initial ? c.headers : c.trailers;
  if (endsWith(name, "-bin")) {
    // A binary value that does not decode is dropped without failing the call.
    if (auto v = Base64Decode(value)) md.emplace_back(std::string(name), std::move(*v));
  } else {
    md.emplace_back(std::string(name), std::string(value));
  }
  return 0;
}

// nghttp2 reports a HEADERS frame here after OnHeader has seen its fields, so the checks below
// work on the complete block.
int ClientConn::OnFrameRecv(const nghttp2_frame* f) {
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
        // Tested before the HTTP status, so that a grpc-status sent with an error reply takes
        // precedence over the HTTP code.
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
        // Only the 16-character prefix is compared, so "application/grpc+proto" passes too.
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
        // Makes the headers readable while the stream is still running; the trailers wait until
        // the call is done.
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
      // Calls already open carry on; only new ones are turned away.
      markDraining(f->goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == "too_many_pings");
      return 0;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) {
        ping_acked_ = true;
        // Cutting the timer short wakes keepaliveLoop, which then sees the flag.
        ka_timer_.cancel();
      }
      return 0;
    default:
      return 0;
  }
}

int ClientConn::OnDataChunk(uint8_t, int32_t id, const uint8_t* data, size_t len) {
  auto it = calls_.find(id);
  if (it == calls_.end()) {
    // Ignored bytes still have to be credited, or they would use up the window shared by all
    // calls.
    nghttp2_session_consume(session_, id, len);
    return 0;
  }
  auto c = it->second;
  if (c->done || !c->got_headers) {
    nghttp2_session_consume(session_, id, len);
    return 0;
  }
  std::vector<Deframer::Message> got;
  auto r = c->deframer.Feed(data, len, got);
  // Judged on messages queued before this chunk. A message still being assembled is not counted,
  // so one larger than the window can arrive without stalling. With a window of 65536, 30000
  // queued credits the chunk and 40000 withholds it.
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
        // Returning skips the wake below, since finishCall has already woken the task. Messages
        // queued earlier can still be read.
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
    // Counts the payload after decompression, which is what occupies memory, while unconsumed
    // counts bytes as received.
    c->queued_bytes += payload.size() + kFrameHeader;
    c->msgs.push_back(std::move(payload));
  }
  // Handled after the loop so that complete messages ahead of the bad one are queued and read
  // before the error.
  if (r == Deframer::Result::TooLarge) {
    finishCall(*c, {Code::ResourceExhausted, "grpc: received message larger than max (" +
                                                 std::to_string(c->deframer.DeclaredLength()) + " vs. " +
                                                 std::to_string(c->limit) + ")"},
               true);
  } else if (r == Deframer::Result::BadFlag) {
    finishCall(*c, {Code::Internal, "grpc: invalid compressed flag in message"}, true);
  }
  if (!got.empty()) wake(*c);
  return 0;
}

int ClientConn::OnStreamClose(int32_t id, uint32_t code) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return 0;
  auto c = it->second;
  calls_.erase(it);
  if (c->unconsumed > 0) {
    // The stream is gone, but its withheld bytes still weigh on the connection's window and would
    // shrink it for other calls.
    nghttp2_session_consume_connection(session_, c->unconsumed);
    c->unconsumed = 0;
  }
  if (!c->done) {
    // A refused stream was not processed by the server, so repeating the call cannot run it twice.
    if (code == NGHTTP2_REFUSED_STREAM && !c->got_headers) c->retryable = true;
    finishCall(*c, statusFromRst(code), false);
  }
  if (retired_ && calls_.empty()) {
    // Not from inside nghttp2's callback.
    auto me = std::static_pointer_cast<ClientConn>(shared_from_this());
    asio::post(strand_, [me] {
      // The connection may have closed by another route before this task runs.
      if (!me->Closed()) me->Close(errors::Error::New("connection retired"));
    });
  }
  return 0;
}

void ClientConn::OnBatchEnd() {
  // A resumed task may start another call (and batch) on this strand.
  while (!woken_.empty()) {
    // Emptying woken_ first lets a resumed task queue further calls without disturbing this loop;
    // they get the next round.
    auto woken = std::move(woken_);
    woken_.clear();
    for (auto& c : woken) c->Resume();
  }
}

void ClientConn::OnClosed(const errors::Error& reason) {
  // Set before any call is finished, so that new calls are refused from here on.
  draining = true;
  ka_timer_.cancel();
  // With the map emptied first, finishCall sends no resets.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [id, c] : calls) {
    if (closed_by_channel) {
      finishCall(*c, {Code::Cancelled, "grpc: the client connection is closing"}, false);
    } else {
      finishCall(*c, {Code::Unavailable, "connection lost: " + reason.Message()}, false);
    }
  }
  // The owner can hear of one connection twice, once when it starts draining and again here.
  notifyChannel(false);
}

void ClientConn::publishMeta(CCall& c) {
  std::lock_guard lock(c.meta_mu);
  c.pub_headers = c.headers;
  if (c.done) c.pub_trailers = c.trailers;
}

void ClientConn::onTrailers(CCall& c) {
  auto gs = MetadataGet(c.trailers, "grpc-status");
  Status st;
  if (gs) {
    int code = 0;
    // One to five digits are accepted: "13" builds up as 1, then 13. Anything else becomes
    // Unknown, and its message replaces the server's.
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
  // An OK status does not hide a truncated message: leftover bytes in the deframer turn it into
  // Internal.
  if (st.ok() && c.deframer.Pending() > 0) st = {Code::Internal, "server ended the stream inside a message"};
  // Drop status entries from what the application sees as trailers.
  std::erase_if(c.trailers, [](const auto& kv) { return kv.first == "grpc-status" || kv.first == "grpc-message"; });
  finishCall(c, std::move(st), false);
}

void ClientConn::markDraining(bool too_many_pings) {
  // exchange returns the old value, so the owner is told once, except that a ping complaint is
  // passed on even when already draining.
  if (draining.exchange(true)) {
    if (!too_many_pings) return;
  }
  notifyChannel(too_many_pings);
}

void ClientConn::notifyChannel(bool too_many_pings) {
  auto owner = owner_.lock();
  if (!owner) return;
  owner->ConnGone(std::static_pointer_cast<ClientConn>(shared_from_this()), too_many_pings);
}

asio::awaitable<void> ClientConn::keepaliveLoop() {
  auto me = shared_from_this();
  last_activity_ = Clock::now();
  while (!Closed()) {
    auto owner = owner_.lock();
    if (!owner) co_return;
    // Read afresh on each pass, so a change of interval by the owner takes effect.
    auto interval = std::chrono::milliseconds(owner->KeepaliveMs());
    // Released before sleeping, or the loop would keep the owner alive.
    owner.reset();
    auto due = last_activity_ + interval;
    if (Clock::now() < due) {
      // Traffic moves last_activity_ but not the timer. With a 30 s interval and data at 20 s, the
      // timer fires at 30 s, finds 50 s due and sleeps again.
      ka_timer_.expires_at(due);
      co_await ka_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (calls_.empty() && !keepalive_.permit_without_calls) {
      // Nothing to protect: look again after one more interval.
      last_activity_ = Clock::now();
      continue;
    }
    // Cleared before the ping is sent, so an older acknowledgement does not count.
    ping_acked_ = false;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    SignalWrite();
    auto timeout_at = Clock::now() + keepalive_.timeout;
    // The timer can also end early through cancellation, so the conditions decide, not the wake
    // itself.
    while (!ping_acked_ && !Closed() && Clock::now() < timeout_at) {
      ka_timer_.expires_at(timeout_at);
      co_await ka_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (Closed()) co_return;
    if (!ping_acked_) {
      // Closing lets OnClosed fail the open calls as Unavailable.
      Close(errors::Error::New("keepalive ping not acknowledged"));
      co_return;
    }
    last_activity_ = Clock::now();
  }
}

}  // namespace rpc::detail
