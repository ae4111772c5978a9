/*
 * Exchanges framed payloads with the plugin host. Outgoing frames collect in wbuf_, and writeOut,
 * reached from Send and Flush, is the one place that hands them to the host. While writing_ is
 * set, whoever needs another write waits on written_ first, which keeps the frames in order.
 * Reading has its own lock and feeds raw input to decoder_ until a whole frame comes out.
 */
#include "plugin/client/client.h"

namespace plugin::client {

namespace {
struct EndOfInput {};
}  // namespace

// Goes by the type of the attached payload, not by the text "EOF", so an error that merely reads
// the same does not match.
bool IsEOF(const errors::Error& err) { return err.As<EndOfInput>() != nullptr; }

std::shared_ptr<Client> Client::New() {
  return std::make_shared<Client>(NewStdinReader(), NewStdoutWriter(), kFlushInterval);
}

std::shared_ptr<Client> Client::NewWithFds(int in, int out, std::chrono::milliseconds flush_every) {
  return std::make_shared<Client>(NewFdReader(in), NewFdWriter(out), flush_every);
}

Client::Client(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out,
               std::chrono::milliseconds flush_every)
    : in_(std::move(in)), out_(std::move(out)), rbuf_(kBufferSize, '\0') {
  wbuf_.reserve(kBufferSize);
  flusher_ = std::thread([this, flush_every] { flusher(flush_every); });
}

Client::~Client() {
  {
    // Set under the lock so that the flusher cannot check the flag and then fall asleep past the
    // notice.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  (void)Flush();
}

void Client::flusher(std::chrono::milliseconds every) {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, every, [this] { return stopping_; })) {
    // Flush can block on the host; with stop_mu_ released the destructor can still set stopping_,
    // though its join waits for the write to end.
    lock.unlock();
    bool failed = static_cast<bool>(Flush());
    lock.lock();
    if (failed) return;  // from now on frames leave only when the buffer fills
  }
}

errors::Error Client::Send(std::string_view payload) {
  auto frame = EncodeFrame(payload);
  if (!frame.ok()) return frame.error();
  std::unique_lock lock(buf_mu_);
  if (wbuf_.size() + frame->size() <= kBufferSize) {
    wbuf_.append(*frame);
    return errors::Error();
  }
  // Full: room comes when the write under way ends, which it never does for
  // a host that stopped reading.
  if (!awaitWriter(lock, kStuckWriteWait)) {
    return errors::Error::New("plugin host is not reading: payload of " + std::to_string(payload.size()) +
                              " bytes dropped");
  }
  // Two length bytes make payloads of 65534 and 65535 bytes into frames larger than the whole
  // buffer; they go out directly, behind what is buffered.
  if (frame->size() > kBufferSize) return writeOut(lock, *frame);
  // Checked again because the wait released the lock and the buffer may have been emptied
  // meanwhile.
  if (wbuf_.size() + frame->size() > kBufferSize) {
    if (auto err = writeOut(lock)) return err;
  }
  wbuf_.append(*frame);
  return errors::Error();
}

errors::Error Client::Flush() {
  std::unique_lock lock(buf_mu_);
  written_.wait(lock, [this] { return !writing_; });
  return writeOut(lock);
}

bool Client::awaitWriter(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
  return written_.wait_for(lock, limit, [this] { return !writing_; });
}

errors::Error Client::writeOut(std::unique_lock<std::mutex>& lock, std::string_view extra) {
  if (wbuf_.empty() && extra.empty()) return errors::Error();
  std::string out;
  // Taking the whole buffer leaves an empty one for Send to fill during the write. After a failed
  // write the taken bytes are not put back.
  out.swap(wbuf_);
  wbuf_.reserve(kBufferSize);
  out.append(extra);
  writing_ = true;
  lock.unlock();
  auto err = out_->Write(out.data(), out.size());
  lock.lock();
  writing_ = false;
  written_.notify_all();
  return err;
}

errors::Result<std::string> Client::Receive() {
  std::lock_guard lock(read_mu_);
  for (;;) {
    // One read may bring several frames, so those already held are returned before the input is
    // read again.
    if (auto payload = decoder_.Next()) return std::move(*payload);
    if (ended_) return errors::Error::WithPayload("EOF", EndOfInput{}, false);
    auto n = in_->Read(rbuf_.data(), rbuf_.size());
    if (!n.ok()) return n.error();
    if (*n == 0) {
      // The input is over for good: the cut frame is reported once and every
      // later call reads as the end, so that the caller's loop can finish.
      ended_ = true;
      if (decoder_.Pending() > 0) {
        decoder_ = FrameDecoder();
        return errors::Error::New("unexpected EOF");
      }
      return errors::Error::WithPayload("EOF", EndOfInput{}, false);
    }
    decoder_.Feed(std::string_view(rbuf_.data(), *n));
  }
}

}  // namespace plugin::client
