#include "core/exit_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

#include "utils/runtime/runtime.h"

namespace core {

namespace asio = boost::asio;

ExitChannel::ExitChannel() : queue_(events::MakeQueue<int>(0)) {}

int ExitChannel::Take() { return runtime::BlockOn(TakeAsync()); }

asio::awaitable<int> ExitChannel::TakeAsync() {
  // The channel is never closed, so a receive only completes with a value.
  auto q = queue_;
  auto [ec, code] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : code;
}

asio::awaitable<void> ExitChannel::Put(int code) {
  auto q = queue_;
  co_await q->async_send(boost::system::error_code{}, code, asio::as_tuple(asio::use_awaitable));
}

void ExitChannel::PutBlocking(int code) { runtime::BlockOn(Put(code)); }

ExitChannel& ExitQueue() {
  static auto* q = new ExitChannel();
  return *q;
}

errors::Error NewExitCodeError(int64_t code) {
  return errors::Error::WithPayload("exit code: " + std::to_string(code), ExitCodeError{code}, false);
}

}  // namespace core
