// Queue<T>: what the program calls a queue, a concurrent channel on the
// shared pool. Capacity 0 is unbuffered: a send waits for a receiver, and an
// offer (TryOffer) succeeds only when a receiver is already waiting.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>

#include "utils/runtime/runtime.h"

namespace events {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
using Queue = std::shared_ptr<Channel<T>>;

template <class T>
Queue<T> MakeQueue(size_t capacity) {
  return std::make_shared<Channel<T>>(runtime::Executor(), capacity);
}

// Offers a value without waiting; false when the queue cannot take it now.
template <class T>
bool TryOffer(const Queue<T>& q, T value) {
  return q->try_send(boost::system::error_code{}, std::move(value));
}

}  // namespace events
