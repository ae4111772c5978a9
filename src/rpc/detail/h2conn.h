// H2Conn: one HTTP/2 connection driven by nghttp2. nghttp2 is a pure state
// machine; a read coroutine feeds it the socket's bytes and a write
// coroutine drains its output, coalescing frames into large writes. Every
// touch of the session happens on the connection's strand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rpc/byte_stream.h"
#include "rpc/metadata.h"
#include "utils/errors/errors.h"

namespace rpc::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Outbound DATA of one stream. The stream's owner appends framed messages;
// nghttp2 pulls them as flow control allows.
struct OutQueue {
  std::deque<std::string> chunks;
  size_t front_off = 0;
  size_t bytes = 0;
  bool end = false;          // nothing more will be appended
  bool with_trailers = false;  // end with a trailer HEADERS frame instead of END_STREAM on DATA
  std::vector<std::pair<std::string, std::string>> trailers;
  bool deferred = false;

  void Append(std::string s) {
    if (s.empty()) return;
    bytes += s.size();
    chunks.push_back(std::move(s));
  }
};

struct SessionSettings {
  uint32_t max_concurrent_streams = 0;  // 0: not sent
  uint32_t stream_window = 4 * 1024 * 1024;
  uint32_t connection_window = 16 * 1024 * 1024;
  uint32_t max_header_list_size = 16 * 1024;
};

struct Trampolines;

class H2Conn : public std::enable_shared_from_this<H2Conn> {
  friend struct Trampolines;

 public:
  H2Conn(std::unique_ptr<ByteStream> stream, bool server, Strand strand);
  virtual ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Creates the session, queues our SETTINGS and starts both loops (on the
  // strand). already_read is processed before anything read from the
  // stream. Returns the session error, if any.
  errors::Error Start(const SessionSettings& settings, std::string already_read);

  // All below: on the strand only.
  // Asks for the session's output to be written. Inside a Batch this only
  // marks it; the batch writes once at its end.
  void SignalWrite();
  // Runs fn with writes held back, then writes everything it queued at once:
  // straight to the socket when the transport takes it without waiting,
  // otherwise through the write loop. Saves a wake-up of the write loop per
  // request and reply on the latency-bound path.
  template <class F>
  decltype(auto) Batch(F&& fn) {
    bool outer = !batching_;
    batching_ = true;
    struct Done {
      H2Conn* c;
      bool outer;
      ~Done() {
        if (outer) {
          c->batching_ = false;
          c->flush();
          c->OnBatchEnd();
        }
      }
    } done{this, outer};
    return fn();
  }
  // Aborts the connection: closes the transport; OnClosed runs once.
  void Close(errors::Error reason);
  bool Closed() const { return closed_; }
  nghttp2_session* Session() { return session_; }
  Strand& GetStrand() { return strand_; }
  const rpc::Peer& RemotePeer() const { return peer_; }
  // Hands nghttp2 more data of a stream that was waiting for it.
  void Resume(int32_t stream_id, OutQueue& q);
  nghttp2_data_provider Provider(OutQueue& q);

  // Completes once the connection is closed.
  asio::awaitable<void> WaitClosed();

 protected:
  // Role callbacks, run on the strand from inside nghttp2.
  virtual int OnBeginHeaders(const nghttp2_frame* frame) = 0;
  virtual int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) = 0;
  virtual int OnFrameRecv(const nghttp2_frame* frame) = 0;
  virtual int OnDataChunk(uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len) = 0;
  virtual int OnStreamClose(int32_t stream_id, uint32_t error_code) = 0;
  // After the transport is gone: fail whatever is still open.
  virtual void OnClosed(const errors::Error& reason) = 0;
  // Bytes arrived (keepalive bookkeeping).
  virtual void OnActivity() {}
  // A transport write completed (queued data drained).
  virtual void OnWritten() {}
  // The outermost Batch ended and its output went out: no nghttp2 callback
  // is on the stack, so waiting tasks can be resumed here.
  virtual void OnBatchEnd() {}
  bool Batching() const { return batching_; }

  std::unique_ptr<ByteStream> stream_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  bool server_;
  rpc::Peer peer_;

 private:
  asio::awaitable<void> readLoop(std::string already_read);
  asio::awaitable<void> writeLoop();
  bool feed(const uint8_t* data, size_t n);
  void flush();
  // Moves nghttp2's pending frames into out_; false (and closed) on failure.
  bool sendFrames();
  void writeFailed(const boost::system::error_code& ec);
  void maybeFinish();

  static ssize_t sendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* user);
  static int sendDataCb(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user);
  static ssize_t readCb(nghttp2_session*, int32_t stream_id, uint8_t*, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void* user);

  std::string out_;
  bool write_signaled_ = false;
  bool batching_ = false;
  bool writing_ = false;  // the write loop has a transport write outstanding
  bool closed_ = false;
  bool reading_done_ = false;
  asio::steady_timer write_wake_;
  asio::steady_timer closed_wake_;
};

}  // namespace rpc::detail
