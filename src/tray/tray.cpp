#include "tray/tray.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/exit_queue.h"
#include "tray/detail/clicks.h"

namespace tray {

std::string TooltipText(int port) { return "翎渡\n端口: " + std::to_string(port); }

namespace {

Tray& processTray() {
  // Never destroyed: Quit may come from a thread that outlives main.
  static auto* t = new Tray();
  return *t;
}

uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

void Run(int port, std::function<void(int port)> openDashboard) {
  processTray().Run(port, {std::move(openDashboard), [] { core::ExitQueue().PutBlocking(0); }});
}

void Quit() { processTray().Quit(); }

std::vector<IcoEntry> IcoEntries(std::string_view ico) {
  std::vector<IcoEntry> out;
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return out;
  size_t count = le(ico, 4, 2);
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    size_t e = 6 + 16 * i;
    size_t size = le(ico, e + 8, 4), offset = le(ico, e + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    // A zero in the directory means 256.
    int w = int(le(ico, e, 1)), h = int(le(ico, e + 1, 1));
    out.push_back({w ? w : 256, h ? h : 256, ico.substr(offset, size)});
  }
  return out;
}

std::vector<IconImage> DecodeIco(std::string_view ico) {
  std::vector<IconImage> out;
  for (const IcoEntry& e : IcoEntries(ico)) {
    std::string_view b = e.bytes;
    if (b.size() < 40 || le(b, 0, 4) < 40) continue;  // a PNG image or a short header
    uint32_t headerSize = le(b, 0, 4);
    int32_t w = int32_t(le(b, 4, 4)), h2 = int32_t(le(b, 8, 4));
    // The height counts the colour and the mask halves; only bottom-up
    // uncompressed 32-bit images are decoded.
    if (w <= 0 || w > 256 || h2 <= 0 || h2 > 512 || h2 % 2 || le(b, 14, 2) != 32 || le(b, 16, 4) != 0)
      continue;
    int32_t h = h2 / 2;
    size_t pixels = size_t(w) * size_t(h);
    if (headerSize > b.size() || (b.size() - headerSize) / 4 < pixels) continue;
    IconImage img{w, h, std::vector<uint32_t>(pixels)};
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        size_t at = headerSize + (size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4;
        uint32_t bgra = le(b, at, 4);                        // B, G, R, A in memory order
        img.argb[size_t(y) * size_t(w) + size_t(x)] = bgra;  // 0xAARRGGBB read little-endian
      }
    }
    out.push_back(std::move(img));
  }
  return out;
}

namespace detail {

struct Clicks::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int32_t> pending;
};

Clicks::Clicks(int port, Actions actions) : shared_(std::make_shared<Shared>()) {
  std::thread([s = shared_, port, actions = std::move(actions)] {
    for (;;) {
      int32_t item;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return !s->pending.empty(); });
        item = s->pending.front();
        s->pending.pop_front();
      }
      if (item == kMenuOpenDashboard && actions.OpenDashboard) actions.OpenDashboard(port);
      if (item == kMenuQuit && actions.Exit) actions.Exit();
    }
  }).detach();
}

void Clicks::Clicked(int32_t item) {
  if (item != kMenuOpenDashboard && item != kMenuQuit) return;
  {
    std::lock_guard lock(shared_->mu);
    // While an action blocks, more clicks on its item only repeat it once:
    // a flood of events holds no memory.
    if (std::find(shared_->pending.begin(), shared_->pending.end(), item) != shared_->pending.end()) return;
    shared_->pending.push_back(item);
  }
  shared_->cv.notify_one();
}

}  // namespace detail
}  // namespace tray
