// Client: the plugin frame endpoint on the process's standard input and
// output, shared by the message loop (replies) and the status pushes.
//
// Writes are batched: Send puts a whole frame into a 65535-byte buffer; the
// bytes leave when the buffer fills or when the flusher (every 200 ms) or
// Flush empties it. One write to the host is under way at a time, outside the
// buffer's lock, so that a host that stops reading holds up only the thread
// that writes: Send returns at once while the buffer has room, and drops its
// payload with an error when the buffer is full and the write under way does
// not end within kStuckWriteWait. Receive reads one whole frame under the
// read lock. All calls may block and are meant for threads of their own, not
// for the task pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugin/client/frames.h"
#include "plugin/client/streams.h"
#include "utils/errors/errors.h"

namespace plugin::client {

inline constexpr size_t kBufferSize = 65535;
inline constexpr std::chrono::milliseconds kFlushInterval{200};
inline constexpr std::chrono::milliseconds kStuckWriteWait{1000};

// True for the error Receive gives when the input ends between frames.
bool IsEOF(const errors::Error& err);

class Client {
 public:
  // On standard input and output, with the flusher running.
  static std::shared_ptr<Client> New();
  // On given descriptors (tests).
  static std::shared_ptr<Client> NewWithFds(int in, int out,
                                            std::chrono::milliseconds flush_every = kFlushInterval);

  Client(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out,
         std::chrono::milliseconds flush_every);
  // Stops the flusher and flushes what is still buffered.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Frames and buffers one payload; a payload over 65535 bytes is refused.
  errors::Error Send(std::string_view payload);
  // One whole payload. End of input before a frame: the EOF error (IsEOF);
  // inside a frame: "unexpected EOF" once, then the EOF error.
  errors::Result<std::string> Receive();
  // Writes out whatever is buffered.
  errors::Error Flush();

 private:
  // Writes the buffer (and then `extra`) to the host as the one writer,
  // with buf_mu_ released for the write. Needs buf_mu_ and no write under way.
  errors::Error writeOut(std::unique_lock<std::mutex>& lock, std::string_view extra = {});
  // Waits, under buf_mu_, until no write is under way; false after `limit`.
  bool awaitWriter(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);
  void flusher(std::chrono::milliseconds every);

  std::unique_ptr<ByteReader> in_;
  std::unique_ptr<ByteWriter> out_;
  std::string rbuf_;
  FrameDecoder decoder_;
  bool ended_ = false;  // the input has ended; under read_mu_
  std::mutex read_mu_;
  std::mutex buf_mu_;
  std::condition_variable written_;
  std::string wbuf_;        // under buf_mu_
  bool writing_ = false;    // a write to the host is under way; under buf_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace plugin::client
