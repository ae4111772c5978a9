// Client: the plugin frame endpoint on the process's standard input and
// output, shared by the message loop (replies) and the status pushes.
//
// Writes are batched: Send puts a whole frame into a 65535-byte buffer under
// the write lock; the bytes leave when the buffer fills or when the flusher
// (every 200 ms) or Flush empties it. Receive reads one whole frame under the
// read lock. All calls block and are meant for threads of their own, not for
// the task pool.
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
  errors::Error flushLocked();
  void flusher(std::chrono::milliseconds every);

  std::unique_ptr<ByteReader> in_;
  std::unique_ptr<ByteWriter> out_;
  std::string rbuf_;
  FrameDecoder decoder_;
  bool ended_ = false;  // the input has ended; under read_mu_
  std::string wbuf_;
  std::mutex read_mu_;
  std::mutex write_mu_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace plugin::client
