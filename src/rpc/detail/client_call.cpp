/*
 * Runs calls from the caller's side: a unary call from request to result, and a stream whose
 * replies are pulled one at a time. Each call shares a CCall with its ClientConn, which fills in
 * messages and status on the strand while waitCall sleeps until there is news. Deadlines and
 * cancellation end in ClientConn::finishCall, where the first status recorded wins. Stream reads
 * hop to the strand for a batch and then serve it from a local queue.
 */
#include "rpc/detail/client_call.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rpc/detail/client_conn.h"

namespace rpc::detail {
namespace {

// Waits on the call's timer until it is done, enforcing the deadline and
// cancellation. On the connection's strand.
asio::awaitable<void> waitCall(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c, bool until_message) {
  // The state is tested again after every wake, because a wake only says that something may have
  // changed. Testing before the first sleep also catches news that arrived earlier.
  while (!c->done && !(until_message && !c->msgs.empty())) {
    // The deadline timer only wakes the task; the status is set here. A deadline already past
    // therefore ends the call without sleeping.
    if (c->deadline && Clock::now() >= *c->deadline) {
      conn->finishCall(*c, {Code::DeadlineExceeded, "context deadline exceeded"}, true);
      break;
    }
    co_await asyncAwaitNews(c, conn->GetStrand(), asio::use_awaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    // If the call finished before this task resumed, finishCall ignores the cancellation and the
    // earlier status stands.
    if (c->cancel_requested || cs.cancelled() != asio::cancellation_type::none) {
      conn->finishCall(*c, {Code::Cancelled, "context canceled"}, true);
      break;
    }
  }
}

struct ReadBatch {
  std::deque<std::string> msgs;
  Status status;
};

// Takes every message received so far in one visit to the strand, so that
// a fast stream costs one strand hop per batch rather than per message.
asio::awaitable<ReadBatch> readOnConn(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c) {
  // Cancellation must come back as state rather than as an exception, or waitCall would never get
  // to reset the stream.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await waitCall(conn, c, true);
  ReadBatch b;
  // Messages go out before the status, even on a finished call; the status follows in the next,
  // empty batch.
  if (!c->msgs.empty()) {
    size_t bytes = 0;
    // Must mirror what OnDataChunk added per message, or the flow-control count drifts: payloads
    // of 10 and 20 bytes count as 40 with five-byte headers.
    for (const auto& m : c->msgs) bytes += m.size() + kFrameHeader;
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
    // ended_ is sticky: later reads repeat the final status without visiting the strand.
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
    // An empty optional marks a clean end of stream; another status is returned as an error.
    if (end_status_.ok()) co_return std::optional<std::string>();
    co_return StatusError(end_status_);
  }

  void Cancel() override {
    auto conn = conn_;
    // The posted task holds no reference to this object, so the destructor may call Cancel. An
    // open call is still owned by the connection's map, so the lock succeeds and the stream is
    // reset.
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

// Bridges a CancelHandle to the call on its strand.
uint64_t WatchCancel(const std::optional<CancelHandle>& h, std::shared_ptr<ClientConn> conn, std::weak_ptr<CCall> wc) {
  if (!h) return 0;
  // The handler only posts, so finishCall runs on the strand whichever thread cancels. The weak
  // pointer keeps the handle from prolonging the call's life.
  return h->OnCancel([conn, wc] {
    asio::post(conn->GetStrand(), [conn, wc] {
      if (auto c = wc.lock()) conn->finishCall(*c, {Code::Cancelled, "context canceled"}, true);
    });
  });
}

// The bodies below run on the connection's strand. GCC 12 miscompiles
// by-value captures of coroutine lambdas, so they are plain functions with
// by-value parameters.
asio::awaitable<CallResult> UnaryOnConn(std::shared_ptr<ClientConn> conn, std::string method, std::string framed,
                                        CallOptions o, std::string encoding, size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto c = std::make_shared<CCall>(conn->GetStrand(), limit, o.deadline);
  // The request is moved out of framed, so this may run only once.
  auto start = [&] { return conn->startCall(c, method, std::move(framed), o, encoding); };
  if (auto err = conn->Batch(start)) {
    co_return CallResult{StatusOf(err), "", c->retryable};
  }
  uint64_t cid = WatchCancel(o.cancel, conn, c);
  co_await waitCall(conn, c, false);
  if (o.cancel) o.cancel->Remove(cid);
  CallResult out{c->status, "", c->retryable};
  if (out.status.ok()) {
    // A unary call with an OK status must hold exactly one message; none or two turns the success
    // into Internal.
    if (c->msgs.size() != 1) {
      out.status = {Code::Internal, c->msgs.empty() ? "grpc: server sent no response message"
                                                    : "grpc: server sent more than one response message"};
    } else {
      out.message = std::move(c->msgs.front());
    }
  }
  co_return out;
}

asio::awaitable<errors::Error> StartOnConn(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c,
                                           std::string method, std::string framed, CallOptions o,
                                           std::string encoding) {
  // A failure is returned directly, while the retryable flag stays on the caller's CCall.
  auto start = [&] { return conn->startCall(c, method, std::move(framed), o, encoding); };
  co_return conn->Batch(start);
}

std::shared_ptr<ClientStream> NewClientStream(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c,
                                              std::optional<CancelHandle> cancel, uint64_t cancel_id) {
  return std::make_shared<ClientStreamImpl>(std::move(conn), std::move(c), std::move(cancel), cancel_id);
}

}  // namespace rpc::detail
