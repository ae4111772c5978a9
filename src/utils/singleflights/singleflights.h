// Group<T>: merges overlapping calls that share a key into one run.
//
// Do is a coroutine: the first caller of a key runs fn; callers that arrive
// while it runs wait (without blocking a pool thread) and receive the same
// result. `shared` tells whether the result went to more than one caller.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utils/errors/errors.h"

namespace singleflights {

template <class T>
struct Outcome {
  T value{};
  errors::Error err;
  bool shared = false;
};

template <class T>
class Group {
 public:
  boost::asio::awaitable<Outcome<T>> Do(std::string key,
                                        std::function<boost::asio::awaitable<errors::Result<T>>()> fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
        call->dups++;
      } else {
        call = std::make_shared<Call>(co_await boost::asio::this_coro::executor);
        calls_[key] = call;
        leader = true;
      }
    }
    if (leader) {
      errors::Result<T> r = errors::Error::New("call did not complete");
      try {
        r = co_await fn();
      } catch (...) {
        finish(key, call, errors::Error::New("call failed with an exception"));
        throw;
      }
      finish(key, call, std::move(r));
    } else {
      // The channel is closed when the leader finishes; receiving then fails.
      co_await call->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::lock_guard lock(mu_);
    co_return Outcome<T>{call->value, call->err, call->dups > 0};
  }

 private:
  struct Call {
    explicit Call(boost::asio::any_io_executor ex) : done(ex, 0) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    T value{};
    errors::Error err;
    int dups = 0;
  };

  void finish(const std::string& key, const std::shared_ptr<Call>& call, errors::Result<T> r) {
    {
      std::lock_guard lock(mu_);
      if (r.ok()) {
        call->value = std::move(r.value());
      } else {
        call->err = r.error();
      }
      calls_.erase(key);
    }
    call->done.close();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace singleflights
