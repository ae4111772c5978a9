#include "utils/events/wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace events {

std::shared_ptr<Wakeup> Wakeup::New(size_t room) { return std::shared_ptr<Wakeup>(new Wakeup(room)); }

Wakeup::Wakeup(size_t room) : ch_(MakeQueue<bool>(std::max<size_t>(room, 1))) {}

void Wakeup::Notify() {
  if (TryOffer(ch_, true)) return;
  // The channel refuses an offer while it is full, and also (Boost 1.81)
  // from the moment a waiting receive is cancelled, as the losing side of a
  // `||` is, until the next receive starts, although it has room. One send
  // that waits for that receive keeps the notification; when the channel is
  // really full, one is already kept and the extra send adds nothing.
  if (sending_.exchange(true)) return;
  ch_->async_send(boost::system::error_code{}, true,
                  [self = shared_from_this()](boost::system::error_code) { self->sending_.store(false); });
}

boost::asio::awaitable<boost::system::error_code> Wakeup::Wait() {
  auto ch = ch_;
  auto [ec, v] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)v;
  co_return ec;
}

void Wakeup::Close() { ch_->close(); }

}  // namespace events
