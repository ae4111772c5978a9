// Wakeup: a wake-up call for one waiting loop. Notify may come from any
// thread at any time; it sets a flag that stays set until the loop clears
// it, so no notification is lost however the loop's waits race:
//
//   auto wake = events::Wakeup::New();
//   source.Subscribe([wake] { wake->Notify(); });
//   for (;;) {
//     auto r = co_await (wake->Wait() || timer.async_wait(kTuple));
//     ...
//     wake->Clear();        // just before reading what changed
//     use(readEverything());
//   }
//
// A Wait that loses a `||` race takes nothing away: the flag is still set
// and the next Wait completes at once. A change made after Clear sets the
// flag again; one made before it is in what the loop reads next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace events {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> New();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();
  // Completes with no error while the flag is set (at once, or when Notify
  // sets it), with operation_aborted when the wait is cancelled, and with
  // an error once closed. The flag stays set. One Wait at a time.
  boost::asio::awaitable<boost::system::error_code> Wait();
  // Clears the flag: notifications made from here on wake the next Wait.
  void Clear();
  // Ends a waiting Wait and every later one with an error; later
  // notifications are dropped.
  void Close();

  // The one parked Wait's completion, type-erased.
  struct Parked {
    virtual ~Parked() = default;
    // Hands the waiter its result on its own executor.
    virtual void Complete(boost::system::error_code ec) = 0;
  };

 private:
  Wakeup() = default;
  template <class Handler>
  void park(Handler handler);
  void cancelParked(uint64_t id);

  std::mutex mu_;
  bool set_ = false;
  bool closed_ = false;
  std::unique_ptr<Parked> parked_;
  uint64_t parkedId_ = 0;
};

}  // namespace events
