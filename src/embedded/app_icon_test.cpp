#include "embedded/app_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace {

uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(b.at(at + i))) << (8 * i);
  return v;
}

// The icon is read by the Windows shell, browsers (as the favicon) and the
// tray's own decoder: each image must be a complete 32-bit DIB with its mask.
TEST(AppIcon, HoldsFiveCompleteThirtyTwoBitImages) {
  std::string_view ico = embedded::AppIconIco();
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(le(ico, 2, 2), 1u);  // type: icon
  ASSERT_EQ(le(ico, 4, 2), 5u);
  EXPECT_EQ(ico.size(), 34494u);

  std::set<uint32_t> sizes;
  size_t expectedOffset = 6 + 5 * 16;
  for (size_t i = 0; i < 5; ++i) {
    size_t e = 6 + 16 * i;
    uint32_t w = le(ico, e, 1), h = le(ico, e + 1, 1);
    SCOPED_TRACE(testing::Message() << "image " << w << "x" << h);
    EXPECT_EQ(w, h);
    EXPECT_EQ(le(ico, e + 4, 2), 1u);   // planes
    EXPECT_EQ(le(ico, e + 6, 2), 32u);  // bits per pixel
    uint32_t bytes = le(ico, e + 8, 4), offset = le(ico, e + 12, 4);
    EXPECT_EQ(offset, expectedOffset);
    ASSERT_LE(size_t(offset) + bytes, ico.size());
    expectedOffset = offset + bytes;
    sizes.insert(w);

    // The image itself: BITMAPINFOHEADER, BGRA rows, then the AND mask.
    EXPECT_EQ(le(ico, offset, 4), 40u);
    EXPECT_EQ(le(ico, offset + 4, 4), w);
    EXPECT_EQ(le(ico, offset + 8, 4), 2 * h);  // colour and mask halves
    EXPECT_EQ(le(ico, offset + 14, 2), 32u);
    EXPECT_EQ(le(ico, offset + 16, 4), 0u);  // uncompressed
    uint32_t maskStride = (w + 31) / 32 * 4;
    EXPECT_EQ(bytes, 40 + w * h * 4 + maskStride * h);

    // Artwork, not a blank: opaque pixels in the middle, a transparent corner.
    auto alpha = [&](uint32_t x, uint32_t yFromBottom) {
      return uint8_t(ico[offset + 40 + (yFromBottom * w + x) * 4 + 3]);
    };
    EXPECT_EQ(alpha(w / 2, h / 2), 255);
    EXPECT_EQ(alpha(0, 0), 0);
    // The mask marks the transparent corner for readers that ignore alpha.
    EXPECT_TRUE(uint8_t(ico[offset + 40 + w * h * 4]) & 0x80);
  }
  EXPECT_EQ(expectedOffset, ico.size());
  EXPECT_EQ(sizes, (std::set<uint32_t>{16, 24, 32, 48, 64}));
}

}  // namespace
