#include "utils/memtrim/memtrim.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "deviceinfo/process.h"
#include "utils/runtime/runtime.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <sys/resource.h>
#define VARNELL_GLIBC_TRIM 1
#endif

namespace memtrim {

size_t InUse() {
#ifdef VARNELL_GLIBC_TRIM
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

size_t Slack() {
#ifdef VARNELL_GLIBC_TRIM
  auto mem = deviceinfo::ProcessMemory();
  if (!mem.ok()) return 0;
  // Free chunks count as free whether their pages are resident or already
  // given back, so the allocator's own free count cannot tell whether a
  // trim would help; what is resident beyond what is in use can.
  const size_t used = InUse();
  return mem->Used > used ? mem->Used - used : 0;
#else
  return 0;
#endif
}

void TrimNow() {
#ifdef VARNELL_GLIBC_TRIM
  malloc_trim(0);
#endif
}

size_t ReserveSocketRecords(boost::asio::io_context& ctx, size_t n) {
#ifdef VARNELL_GLIBC_TRIM
  std::vector<boost::asio::ip::udp::socket> sockets;
  sockets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    boost::asio::ip::udp::socket s(ctx);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
  return sockets.size();
#else
  (void)ctx;
  (void)n;
  return 0;
#endif
}

void Start(std::chrono::seconds period, size_t threshold) {
  static std::once_flag once;
  std::call_once(once, [period, threshold] {
#ifdef VARNELL_GLIBC_TRIM
    // Off the shared pool: a few tens of milliseconds of system calls.
    boost::asio::post(runtime::BlockingExecutor(), [] {
      rlimit r{};
      const size_t limit = ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? static_cast<size_t>(r.rlim_cur) : 1024;
      ReserveSocketRecords(runtime::Context(), std::min<size_t>(8192, limit / 4));
    });
#endif
    runtime::Spawn([](std::chrono::seconds period, size_t threshold) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      size_t floor = Slack();
      for (;;) {
        t.expires_after(period);
        auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        // Reading costs a walk over the free lists; a trim gives pages back
        // that may cost page faults when used again, so it waits for a real
        // surplus.
        const size_t now = Slack();
        if (now > floor + threshold) {
          TrimNow();
          floor = Slack();
        } else {
          floor = std::min(floor, now);
        }
      }
    }(period, threshold));
  });
}

}  // namespace memtrim
