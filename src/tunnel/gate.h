// Gate: at most N connections per gateway in their dial and handshake phase
// at once; the rest wait in arrival order, each for at most its wait bound.
// Under more new connections than the gateway can take, the oldest are
// served first and each handshake gets its share of the CPU, instead of
// every connection starting its handshake at once and all of them finishing
// late.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tunnel {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Held while a connection dials and shakes hands; the next waiter goes in
  // when it is released (or destroyed).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : gate_(std::move(o.gate_)), key_(std::move(o.key_)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() { Release(); }
    void Release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class Gate;
    Pass(std::shared_ptr<Gate> g, std::string key) : gate_(std::move(g)), key_(std::move(key)) {}
    std::shared_ptr<Gate> gate_;
    std::string key_;
  };

  static std::shared_ptr<Gate> New(size_t per_key) { return std::shared_ptr<Gate>(new Gate(per_key)); }

  // Waits for a place under `key` for at most `wait`; an empty Pass when
  // the wait ran out.
  boost::asio::awaitable<Pass> Enter(std::string key, std::chrono::steady_clock::duration wait);

  // Connections inside and waiting (for tests and diagnostics).
  size_t Inside(const std::string& key) const;
  size_t Waiting(const std::string& key) const;

 private:
  explicit Gate(size_t per_key) : per_key_(per_key) {}
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    bool admitted = false;
  };
  struct Line {
    size_t inside = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  void leave(const std::string& key);

  const size_t per_key_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Line> lines_;
};

}  // namespace tunnel
