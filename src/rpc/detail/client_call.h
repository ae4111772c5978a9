// One call on one client connection and the wait for its news. Everything
// here lives on the connection's strand.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/compressor.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/h2conn.h"
#include "rpc/call.h"
#include "rpc/metadata.h"
#include "rpc/status.h"

namespace rpc::detail {

// One call on one connection; lives on the connection's strand.
struct CCall : std::enable_shared_from_this<CCall> {
  int32_t id = -1;
  OutQueue out;
  Metadata headers, trailers;
  bool got_headers = false;
  int http_status = 0;
  std::string content_type;
  std::shared_ptr<const Compressor> decomp;
  std::string encoding;
  size_t header_bytes = 0;
  bool headers_too_big = false;
  Deframer deframer;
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

  CCall(Strand& strand, size_t lim, std::optional<Clock::time_point> dl)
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
auto asyncAwaitNews(std::shared_ptr<CCall> c, Strand strand, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<CCall> c, Strand strand) {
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

struct CallResult {
  Status status;
  std::string message;
  bool retryable = false;
};

// The coroutines below run on the connection's strand.
// A unary call from start to its one reply.
asio::awaitable<CallResult> UnaryOnConn(std::shared_ptr<ClientConn> conn, std::string method, std::string framed,
                                        CallOptions o, std::string encoding, size_t limit);
// Sends a stream's request; its replies are read through NewClientStream.
asio::awaitable<errors::Error> StartOnConn(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c,
                                           std::string method, std::string framed, CallOptions o,
                                           std::string encoding);
// Bridges a CancelHandle to the call on its strand; 0 without a handle.
uint64_t WatchCancel(const std::optional<CancelHandle>& h, std::shared_ptr<ClientConn> conn, std::weak_ptr<CCall> wc);
std::shared_ptr<ClientStream> NewClientStream(std::shared_ptr<ClientConn> conn, std::shared_ptr<CCall> c,
                                              std::optional<CancelHandle> cancel, uint64_t cancel_id);

}  // namespace rpc::detail
