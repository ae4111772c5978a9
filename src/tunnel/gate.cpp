#include "tunnel/gate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tunnel {

namespace asio = boost::asio;

void Gate::Pass::Release() {
  if (auto g = std::move(gate_)) g->leave(key_);
}

asio::awaitable<Gate::Pass> Gate::Enter(std::string key, std::chrono::steady_clock::duration wait) {
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    auto& line = lines_[key];
    if (line.inside < per_key_ && line.waiting.empty()) {
      ++line.inside;
      co_return Pass(self, std::move(key));
    }
    // Set before the waiter can be seen, so that leave() never races the
    // timer's setup; its wake-up comes as a cancel posted to our executor.
    w->timer.expires_after(wait);
    line.waiting.push_back(w);
  }
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // Admitted and timed out at the same moment: the place is ours, take it.
  if (w->admitted) co_return Pass(self, std::move(key));
  auto it = lines_.find(key);
  if (it != lines_.end()) {
    auto& q = it->second.waiting;
    q.erase(std::remove(q.begin(), q.end(), w), q.end());
    if (it->second.inside == 0 && q.empty()) lines_.erase(it);
  }
  co_return Pass();
}

void Gate::leave(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it == lines_.end()) return;
    auto& line = it->second;
    if (!line.waiting.empty()) {
      // The place passes straight on: `inside` stays as it is.
      next = std::move(line.waiting.front());
      line.waiting.pop_front();
      next->admitted = true;
    } else if (--line.inside == 0) {
      lines_.erase(it);
    }
  }
  // The timer belongs to the waiter's executor; it is touched only there.
  if (next) asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

size_t Gate::Inside(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.inside;
}

size_t Gate::Waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? 0 : it->second.waiting.size();
}

}  // namespace tunnel
