#include "utils/runtime/runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace runtime {
namespace {

thread_local bool tls_in_pool = false;

struct Pool {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};

  Pool() {
    // Half the machine's threads: the client shares the machine with the
    // applications it carries, and every thread more costs each connection
    // hand-offs between threads (a wake-up and a switch per step). On two
    // cores one thread made 1.2-1.4x the new connections per second of two,
    // at 0.5-0.75x the CPU per connection, and no less bulk throughput.
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    // Tests run their races with more threads than a small machine gets.
    if (const char* forced = std::getenv("VARNELL_TEST_POOL_THREADS")) {
      int v = std::atoi(forced);
      if (v >= 1 && v <= 16) n = static_cast<unsigned>(v);
    }
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        tls_in_pool = true;
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "task failed: %s\n", e.what());
          }
        }
      }).detach();
    }
  }
};

}  // namespace

boost::asio::io_context& Context() {
  // Never destroyed: pool threads may still run while static destructors do.
  static Pool* pool = new Pool();
  return pool->ctx;
}

bool InPool() { return tls_in_pool; }

boost::asio::any_io_executor BlockingExecutor() {
  // Never destroyed, like the shared pool.
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

void Post(std::function<void()> fn) { boost::asio::post(Context(), std::move(fn)); }

void Spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(Executor(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });
}

void BlockOn(boost::asio::awaitable<void> task) {
  assert(!InPool() && "BlockOn on a pool thread");
  auto fut = boost::asio::co_spawn(Executor(), std::move(task), boost::asio::use_future);
  fut.get();
}

}  // namespace runtime
