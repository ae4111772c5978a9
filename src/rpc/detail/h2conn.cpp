/*
 * Connects a ByteStream to an nghttp2 session. Received bytes pass from readLoop through feed into
 * nghttp2, which calls back into the role's virtual methods; frames to send are gathered in out_
 * and leave through flush at the end of a batch, or through writeLoop when flush cannot finish the
 * job. Both writers share out_, write_signaled_ and writing_, and flush steps aside while the loop
 * has a write outstanding, so bytes keep their order. Start comes first and needs the object to be
 * owned by a shared_ptr. Once closed_ is set, both loops return at their next check.
 */
#include "rpc/detail/h2conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <vector>

namespace rpc::detail {
namespace {

// Frames are coalesced into one transport write up to this size; beyond it
// nghttp2 is told to wait until the write completes.
constexpr size_t kHighWater = 512 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;

H2Conn* self(void* user) { return static_cast<H2Conn*>(user); }

}  // namespace

H2Conn::H2Conn(std::unique_ptr<ByteStream> stream, bool server, Strand strand)
    : stream_(std::move(stream)),
      strand_(std::move(strand)),
      server_(server),
      write_wake_(strand_, asio::steady_timer::time_point::max()),
      closed_wake_(strand_, asio::steady_timer::time_point::max()) {}

H2Conn::~H2Conn() {
  if (session_) nghttp2_session_del(session_);
}

// nghttp2 calls back into the role through these; the class is the session's
// user data.
struct Trampolines {
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) { return self(u)->OnBeginHeaders(f); }
  static int header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                    size_t vl, uint8_t, void* u) {
    return self(u)->OnHeader(f, std::string_view(reinterpret_cast<const char*>(n), nl),
                             std::string_view(reinterpret_cast<const char*>(v), vl));
  }
  static int frameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) { return self(u)->OnFrameRecv(f); }
  static int dataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* d, size_t n, void* u) {
    return self(u)->OnDataChunk(flags, id, d, n);
  }
  static int streamClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    return self(u)->OnStreamClose(id, code);
  }
};

errors::Error H2Conn::Start(const SessionSettings& settings, std::string already_read) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, &H2Conn::sendCb);
  // Needed because readCb sets NGHTTP2_DATA_FLAG_NO_COPY: nghttp2 then leaves the payload of DATA
  // frames to this callback.
  nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Conn::sendDataCb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Trampolines::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Trampolines::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Trampolines::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Trampolines::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Trampolines::streamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the application has taken, so a slow reader
  // pushes back on its sender instead of growing our buffers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = server_ ? nghttp2_session_server_new2(&session_, cbs, this, opt)
                   : nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return errors::Error::New(std::string("http2 session: ") + nghttp2_strerror(rv));

  std::vector<nghttp2_settings_entry> iv;
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window});
  iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size});
  if (server_) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams});
  } else {
    iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  }
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv == 0) {
    // The SETTINGS value above covers single streams only; the window of the whole connection,
    // stream id 0, is changed by a call of its own.
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(settings.connection_window));
  }
  if (rv != 0) return errors::Error::New(std::string("http2 settings: ") + nghttp2_strerror(rv));
  peer_ = stream_->RemotePeer();

  // Each lambda holds a reference, which co_spawn keeps until its coroutine ends, so the object
  // outlives both loops even if the owner lets go.
  auto me = shared_from_this();
  asio::co_spawn(strand_, [me, already = std::move(already_read)]() mutable { return me->readLoop(std::move(already)); },
                 asio::detached);
  asio::co_spawn(strand_, [me] { return me->writeLoop(); }, asio::detached);
  return {};
}

void H2Conn::SignalWrite() {
  // The flag is set before the timer is cancelled. If the write loop is busy, the cancel finds no
  // waiter, but the loop tests the flag before it sleeps again, so the request is not lost.
  write_signaled_ = true;
  if (!batching_) write_wake_.cancel();
}

bool H2Conn::sendFrames() {
  int rv = nghttp2_session_send(session_);
  if (rv != 0) Close(errors::Error::New(std::string("http2 send: ") + nghttp2_strerror(rv)));
  return rv == 0;
}

void H2Conn::writeFailed(const boost::system::error_code& ec) {
  Close(errors::Error::New("connection write failed: " + ec.message()));
}

void H2Conn::flush() {
  if (!write_signaled_ || closed_) return;
  // Output already on its way must go first, so the write loop takes over; write_signaled_ stays
  // set for it to find.
  if (writing_ || !out_.empty() || !stream_->CanTryWrite()) {
    write_wake_.cancel();
    return;
  }
  write_signaled_ = false;
  if (!sendFrames()) return;
  if (!out_.empty()) {
    boost::system::error_code ec;
    size_t n = stream_->TryWrite(asio::buffer(out_), ec);
    if (ec) return writeFailed(ec);
    out_.erase(0, n);
    if (out_.empty()) OnWritten();
  }
  // What the socket did not take, and what nghttp2 held back at the
  // high-water mark, goes out through the write loop.
  if (!out_.empty() || nghttp2_session_want_write(session_)) {
    write_signaled_ = true;
    write_wake_.cancel();
    return;
  }
  maybeFinish();
}

void H2Conn::Close(errors::Error reason) {
  if (closed_) return;
  closed_ = true;
  stream_->Close();
  write_wake_.cancel();
  closed_wake_.cancel();
  OnClosed(reason);
}

asio::awaitable<void> H2Conn::WaitClosed() {
  while (!closed_) {
    closed_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await closed_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void H2Conn::Resume(int32_t stream_id, OutQueue& q) {
  if (q.deferred) {
    q.deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
  SignalWrite();
}

nghttp2_data_provider H2Conn::Provider(OutQueue& q) {
  nghttp2_data_provider p;
  // nghttp2 keeps this bare pointer, so q must stay at the same address for as long as the stream
  // can still send from it.
  p.source.ptr = &q;
  p.read_callback = &H2Conn::readCb;
  return p;
}

bool H2Conn::feed(const uint8_t* data, size_t n) {
  return Batch([&] {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) {
      // Malformed input: nghttp2 has queued a GOAWAY where it could; send it,
      // then drop the connection.
      reading_done_ = true;
      // With reading_done_ set, maybeFinish no longer waits for input and closes the connection
      // once the GOAWAY has gone out.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      SignalWrite();
      return false;
    }
    // Frames nghttp2 answers itself (SETTINGS and PING acks, window updates).
    SignalWrite();
    return true;
  });
}

asio::awaitable<void> H2Conn::readLoop(std::string already_read) {
  if (!already_read.empty() &&
      !feed(reinterpret_cast<const uint8_t*>(already_read.data()), already_read.size())) {
    co_return;
  }
  std::vector<uint8_t> buf(kReadBuffer);
  while (!closed_) {
    auto [ec, n] = co_await stream_->ReadSome(asio::buffer(buf));
    if (closed_) break;
    if (ec) {
      reading_done_ = true;
      Close(errors::Error::New(ec == asio::error::eof ? std::string("connection closed by peer")
                                                      : "connection read failed: " + ec.message()));
      break;
    }
    OnActivity();
    if (!feed(buf.data(), n)) break;
  }
}

void H2Conn::maybeFinish() {
  if (closed_ || !out_.empty()) return;
  // Both answers are zero once the session is over, for example after a GOAWAY when the last
  // stream has closed; with out_ empty, the last bytes have been handed over too.
  bool want_write = nghttp2_session_want_write(session_) != 0;
  bool want_read = !reading_done_ && nghttp2_session_want_read(session_) != 0;
  if (!want_read && !want_write) Close(errors::Error::New("connection finished"));
}

asio::awaitable<void> H2Conn::writeLoop() {
  std::string buf;
  while (!closed_) {
    if (!write_signaled_) {
      write_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Cleared before the frames are collected, so a signal that arrives during the write below
    // survives and brings another pass.
    write_signaled_ = false;
    for (;;) {
      if (!sendFrames()) co_return;
      if (out_.empty()) break;
      // buf has to stay untouched until Write completes. The swap leaves out_ empty, so writing_
      // is what tells flush that bytes are still under way.
      buf.swap(out_);
      writing_ = true;
      auto [ec, n] = co_await stream_->Write(asio::buffer(buf));
      writing_ = false;
      if (closed_) co_return;
      if (ec) {
        writeFailed(ec);
        co_return;
      }
      buf.clear();
      OnWritten();
    }
    maybeFinish();
  }
}

ssize_t H2Conn::sendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* c = self(user);
  // nghttp2 keeps the refused frame, and nghttp2_session_send still returns 0. The limit is tested
  // before appending, so a block that arrives at 524287 bytes is still taken whole.
  if (c->out_.size() >= kHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out_.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

int H2Conn::sendDataCb(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* user) {
  auto* c = self(user);
  if (c->out_.size() >= kHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  auto* q = static_cast<OutQueue*>(source->ptr);
  c->out_.append(reinterpret_cast<const char*>(framehd), 9);
  // length never exceeds q->bytes, as readCb capped it. With chunks of 10 and 20 bytes, front_off
  // 4 and length 16, it takes 6 bytes, drops the first chunk, then takes 10 and leaves front_off
  // at 10.
  while (length > 0) {
    std::string& front = q->chunks.front();
    size_t take = std::min(length, front.size() - q->front_off);
    c->out_.append(front.data() + q->front_off, take);
    q->front_off += take;
    q->bytes -= take;
    length -= take;
    if (q->front_off == front.size()) {
      q->chunks.pop_front();
      q->front_off = 0;
    }
  }
  return 0;
}

ssize_t H2Conn::readCb(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length, uint32_t* flags,
                       nghttp2_data_source* source, void*) {
  auto* q = static_cast<OutQueue*>(source->ptr);
  auto finish = [&] {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // The trailing HEADERS frame has to carry END_STREAM, so the DATA frame must not. If the
    // trailers cannot be submitted, the DATA frame ends the stream itself.
    if (q->with_trailers) {
      std::vector<nghttp2_nv> nv;
      nv.reserve(q->trailers.size());
      for (auto& [k, v] : q->trailers) {
        nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) == 0) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
  };
  if (q->bytes == 0) {
    if (!q->end) {
      q->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    finish();
    return 0;
  }
  // Only the size is reported; sendDataCb takes the bytes out. With 20000 bytes queued and a
  // length of 16384, the calls return 16384 and 3616, and if end is set the second also finishes,
  // which saves an empty DATA frame.
  size_t n = std::min(length, q->bytes);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == q->bytes && q->end) finish();
  return static_cast<ssize_t>(n);
}

}  // namespace rpc::detail
