// The shared task pool: one io_context driven by a few threads for the life
// of the process. What the rest of the program calls a "task" is a coroutine
// spawned here; callbacks of event emitters are posted here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace runtime {

// The process-wide context; its threads start on first use and run until the
// process ends.
boost::asio::io_context& Context();
inline boost::asio::any_io_executor Executor() { return Context().get_executor(); }

// True when called from one of the pool's threads.
bool InPool();

// Runs fn as a task of its own on the pool.
void Post(std::function<void()> fn);

// Starts a detached task. An exception escaping it is logged to stderr and
// swallowed: tasks report failures as values.
void Spawn(boost::asio::awaitable<void> task);

// Runs an awaitable on the pool and waits for its result from a thread that
// is not a pool thread (the main thread, a blocking OS wait). Calling it on a
// pool thread could starve the pool, so that asserts.
template <class T>
T BlockOn(boost::asio::awaitable<T> task);
void BlockOn(boost::asio::awaitable<void> task);

// Runs fn, a call that may block in the operating system (device probes,
// process launch), on a small pool of its own and resumes the awaiting task
// on the shared pool with its result, so that the shared pool keeps serving
// meanwhile.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn);

// The executor of RunBlocking's pool (two threads, for the life of the
// process).
boost::asio::any_io_executor BlockingExecutor();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto call = [](F f) -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(BlockingExecutor(), call(std::move(fn)), boost::asio::use_awaitable);
}

template <class T>
T BlockOn(boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(Executor(), std::move(task), boost::asio::use_future);
  return fut.get();
}

}  // namespace runtime
