#include "utils/events/wakeup.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <utility>

namespace events {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

template <class Handler>
struct ParkedHandler final : Wakeup::Parked {
  explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
  void Complete(error_code ec) override {
    // Never inline: Notify may run on any thread, under anybody's lock.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, asio::append(std::move(handler), ec));
  }
  Handler handler;
};

}  // namespace

std::shared_ptr<Wakeup> Wakeup::New() { return std::shared_ptr<Wakeup>(new Wakeup()); }

Wakeup::~Wakeup() { assert(!parked_ && "a parked Wait holds its Wakeup"); }

void Wakeup::Notify() {
  std::unique_ptr<Parked> p;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    set_ = true;
    p = std::move(parked_);
  }
  if (p) p->Complete(error_code());
}

void Wakeup::Clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

void Wakeup::Close() {
  std::unique_ptr<Parked> p;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    p = std::move(parked_);
  }
  if (p) p->Complete(asio::error::shut_down);
}

template <class Handler>
void Wakeup::park(Handler handler) {
  std::unique_lock lock(mu_);
  if (closed_ || set_) {
    error_code ec = closed_ ? error_code(asio::error::shut_down) : error_code();
    lock.unlock();
    ParkedHandler<Handler>(std::move(handler)).Complete(ec);
    return;
  }
  assert(!parked_ && "one Wait at a time");
  uint64_t id = ++parkedId_;
  // The slot belongs to the waiter; it is touched only here, on the
  // waiter's thread. Its handler may outlive this wait (a `||` can cancel a
  // branch that already completed), hence the id.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancelParked(id);
    });
  }
  parked_ = std::make_unique<ParkedHandler<Handler>>(std::move(handler));
}

void Wakeup::cancelParked(uint64_t id) {
  std::unique_ptr<Parked> p;
  {
    std::lock_guard lock(mu_);
    if (!parked_ || parkedId_ != id) return;
    p = std::move(parked_);
  }
  p->Complete(asio::error::operation_aborted);
}

asio::awaitable<error_code> Wakeup::Wait() {
  // The frame holds the Wakeup while parked; completion, cancellation or
  // Close lets go of it. The initiation captures no shared_ptr: GCC 12
  // copies class temporaries inside a co_await expression bit by bit and
  // destroys both copies.
  auto self = shared_from_this();
  Wakeup* me = self.get();
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [me](auto handler) { me->park(std::move(handler)); }, kTuple);
  co_return ec;
}

}  // namespace events
