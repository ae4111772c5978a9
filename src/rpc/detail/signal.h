// Signal: a thread-safe one-shot event with callbacks and awaitable waits.
// Fire() runs each callback once on the firing thread; waiters are resumed
// through their own executors.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace rpc::detail {

namespace asio = boost::asio;

class Signal {
 public:
  void Fire() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      cbs.swap(cbs_);
    }
    for (auto& [id, fn] : cbs) fn();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Returns 0 (and runs fn now) when already fired.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        uint64_t id = next_++;
        cbs_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    cbs_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> cbs_;
};

namespace signal_detail {
struct OpBase {
  virtual ~OpBase() = default;
  // Completes once; later calls do nothing.
  virtual void Complete(boost::system::error_code ec) = 0;
  std::mutex mu;
  bool done = false;
  uint64_t id = 0;
};

template <class Handler>
struct Op final : OpBase {
  explicit Op(Handler&& h) : ex(asio::get_associated_executor(h)), h(std::move(h)) {}
  void Complete(boost::system::error_code ec) override {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
    }
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  asio::associated_executor_t<Handler> ex;
  Handler h;
};
}  // namespace signal_detail

// Completes with success when sig fires, or operation_aborted when the
// waiting operation is cancelled through its cancellation slot.
template <class Token>
auto AsyncWait(std::shared_ptr<Signal> sig, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [sig](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<signal_detail::OpBase> op = std::make_shared<signal_detail::Op<H>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([op, sig](asio::cancellation_type) {
            uint64_t id;
            {
              std::lock_guard lock(op->mu);
              id = op->id;
            }
            if (id) sig->Remove(id);
            op->Complete(asio::error::operation_aborted);
          });
        }
        uint64_t id = sig->Add([op] { op->Complete({}); });
        std::lock_guard lock(op->mu);
        op->id = id;
      },
      token);
}

}  // namespace rpc::detail
