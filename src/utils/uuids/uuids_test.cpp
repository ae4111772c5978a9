/*
 * Checks the short text's length and alphabet on random ids, and both text forms on a fixed value.
 */
#include "utils/uuids/uuids.h"

#include <gtest/gtest.h>

namespace {

TEST(Uuids, ShortStringIsUrlSafeAnd22Chars) {
  for (int i = 0; i < 100; ++i) {
    auto s = uuids::NewShortString();
    ASSERT_EQ(s.size(), 22u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(Uuids, CanonicalTextRoundTripsAndIsVersion4) {
  auto id = uuids::NewV4();
  auto text = id.String();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(uuids::Parse(text), id);
  EXPECT_FALSE(uuids::Parse("not-a-uuid"));
  // The length 16 must be given: the first byte is zero, so the literal alone would make an empty
  // string.
  auto fixed = uuids::FromBytes(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  EXPECT_EQ(fixed->String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(uuids::EncodeToShortString(*fixed), "ABEiM0RVZneImaq7zN3u_w");
}

}  // namespace
