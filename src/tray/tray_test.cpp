#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "embedded/app_icon.h"
#include "tray/detail/clicks.h"

namespace {

std::string le16(uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }

// A one-image ICO: a 2x2 image (or whatever header/pixels are given).
std::string ico(std::string image, uint32_t declaredSize = 0, uint32_t offset = 22) {
  std::string out = le16(0) + le16(1) + le16(1);
  out += std::string{2, 2, 0, 0} + le16(1) + le16(32) +
         le32(declaredSize ? declaredSize : uint32_t(image.size())) + le32(offset);
  return out + image;
}

std::string dib(int32_t w, int32_t h2, uint16_t bpp, uint32_t compression, std::string pixels) {
  return le32(40) + le32(uint32_t(w)) + le32(uint32_t(h2)) + le16(1) + le16(bpp) + le32(compression) +
         std::string(20, '\0') + pixels;
}

TEST(Tray, TooltipNamesTheProgramThenThePort) { EXPECT_EQ(tray::TooltipText(10800), "翎渡\n端口: 10800"); }

TEST(DecodeIco, TheEmbeddedIconDecodesRowByRowFromTheTop) {
  auto images = tray::DecodeIco(embedded::AppIconIco());
  ASSERT_EQ(images.size(), 5u);
  int sizes[] = {16, 24, 32, 48, 64};
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    EXPECT_EQ(img.width, sizes[i]);
    EXPECT_EQ(img.height, sizes[i]);
    ASSERT_EQ(img.argb.size(), size_t(sizes[i] * sizes[i]));
    // Transparent corners around an opaque tile.
    EXPECT_EQ(img.argb.front() >> 24, 0u);
    EXPECT_EQ(img.argb[img.argb.size() / 2 + size_t(sizes[i] / 2)] >> 24, 0xffu);
  }
  // The file stores rows bottom-up as B, G, R, A: its first stored pixel is
  // the decoded image's bottom-left one.
  auto entries = tray::IcoEntries(embedded::AppIconIco());
  ASSERT_EQ(entries.size(), 5u);
  const auto& big = images[4];
  for (int x : {0, 5, 20, 32, 63}) {
    std::string_view px = entries[4].bytes.substr(40 + size_t(x) * 4, 4);
    uint32_t want = uint32_t(uint8_t(px[3])) << 24 | uint32_t(uint8_t(px[2])) << 16 |
                    uint32_t(uint8_t(px[1])) << 8 | uint8_t(px[0]);
    EXPECT_EQ(big.argb[size_t(63 * 64 + x)], want) << "x=" << x;
  }
}

TEST(DecodeIco, DecodesAHandMadeImageAndSkipsWhatItCannotRead) {
  // 2x2, bottom row first: blue, green; top row: red, half-transparent white.
  std::string px =
      std::string("\xff\x00\x00\xff\x00\xff\x00\xff", 8) + std::string("\x00\x00\xff\xff\xff\xff\xff\x80", 8);
  std::string good = dib(2, 4, 32, 0, px + std::string(8, '\0'));
  auto images = tray::DecodeIco(ico(good));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].argb, (std::vector<uint32_t>{0xffff0000, 0x80ffffff, 0xff0000ff, 0xff00ff00}));

  struct Case {
    const char* name;
    std::string file;
  };
  Case cases[] = {
      {"empty", ""},
      {"not an icon (cursor type)", le16(0) + le16(2) + le16(1)},
      {"directory cut short", ico(good).substr(0, 15)},
      {"image past the end", ico(good, uint32_t(good.size()) + 1)},
      {"offset past the end", ico(good, 0, 1u << 30)},
      {"png image", ico("\x89PNG\r\n\x1a\n" + std::string(40, '\0'))},
      {"24-bit image", ico(dib(2, 4, 24, 0, px))},
      {"compressed image", ico(dib(2, 4, 32, 3, px))},
      {"pixels cut short", ico(dib(2, 4, 32, 0, px.substr(0, 12)))},
      {"odd height", ico(dib(2, 3, 32, 0, px))},
      {"negative width", ico(dib(-2, 4, 32, 0, px))},
      {"huge width", ico(dib(1 << 20, 4, 32, 0, px))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(tray::DecodeIco(c.file).empty()) << c.name;
  }
}

// Quit ends Run whether it comes before Run or while Run waits in its loop
// (here without a tray host: no session bus), from another thread, once or
// twice; no menu action runs on the way.
TEST(Tray, QuitEndsRunBeforeOrDuringItAndRunsNoAction) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnell-test-bus", 1);
  for (bool quitFirst : {true, false}) {
    SCOPED_TRACE(quitFirst ? "quit before run" : "quit during run");
    tray::Tray t;
    std::atomic<int> actions{0};
    tray::Actions a{[&](int) { actions++; }, [&] { actions++; }};
    if (quitFirst) t.Quit();
    std::promise<void> entered;
    auto ran = std::async(std::launch::async, [&] {
      entered.set_value();
      t.Run(10800, a);
    });
    entered.get_future().wait();
    std::thread other([&] {
      t.Quit();
      t.Quit();
    });
    other.join();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Run did not end";
    EXPECT_EQ(actions.load(), 0);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A host that repeats events while an action blocks (the browser takes its
// time, or "退出" waits for the core) leaves one click waiting per item.
TEST(Clicks, AtMostOneClickWaitsPerItemWhileAnActionRuns) {
  // Shared with the click thread, which outlives the test.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int opens = 0, exits = 0;
  };
  auto st = std::make_shared<State>();
  tray::detail::Clicks clicks(10800, {[st](int) {
                                        std::unique_lock l(st->mu);
                                        ++st->opens;
                                        st->cv.notify_all();
                                        st->cv.wait(l, [&] { return st->release; });
                                      },
                                      [st] {
                                        std::lock_guard l(st->mu);
                                        ++st->exits;
                                        st->cv.notify_all();
                                      }});
  clicks.Clicked(tray::kMenuOpenDashboard);
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->opens == 1; });
  }
  for (int i = 0; i < 100; ++i) clicks.Clicked(tray::kMenuOpenDashboard);
  clicks.Clicked(tray::kMenuQuit);
  clicks.Clicked(tray::kMenuQuit);
  {
    std::unique_lock l(st->mu);
    st->release = true;
    st->cv.notify_all();
    // Clicks run in order: once "退出" has run, every open before it has.
    st->cv.wait(l, [&] { return st->exits == 1; });
    EXPECT_EQ(st->opens, 2);
  }
}

}  // namespace
