/*
 * Checks the labels given to hand-written chunks at the edges of each matcher, then to random
 * bytes. Sorting goes through the shared default registry, so a chunk expected to have no label
 * must be turned down by all three classifiers.
 */
#include "tunnel/classification/classification.h"

#include <gtest/gtest.h>

#include <random>

namespace classification {
namespace {

using namespace std::string_literals;

TEST(Classification, Table) {
  struct Case {
    std::string chunk;
    std::string label;
  };
  // The s suffix keeps embedded zero bytes: "\x16\x03\x00"s is three bytes and fails on its last
  // one, whereas a plain literal would end after two and fail on length instead.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "http"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody after the headers", "http"},
      {"CONNECT a:443 HTTP/1.0\r\n\r\n", "http"},
      {"POST /x HTTP/2\r\n\r\n", "http"},
      {"GET / HTTP/1\n1\r\n\r\n", "http"},  // the dot before [01] takes any byte
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"PATCH / HTTP/1.1\r\n\r\n", ""},
      {"GET / HTTP/1.2\r\n\r\n", ""},
      {"GET  / HTTP/1.1\r\n\r\n", ""},
      {" GET / HTTP/1.1\r\n\r\n", ""},
      {"SSH-2.0-x\r\n", "ssh"},
      {"SS", ""},
      {"SSH", "ssh"},
      {"hello OpenSSH_9", "ssh"},
      {"\x16\x03\x01\x02\x00"s, "tls"},
      {"\x16\x03\x04"s, "tls"},
      {"\x16\x03\x05"s, ""},
      {"\x17\x03\x03"s, ""},
      {"\x16\x03"s, ""},
      {"\x16\x03\x00"s, ""},
      {"", ""},
  };
  const Sorter& s = DefaultSorter();
  for (const auto& c : cases) EXPECT_EQ(s.Sort(c.chunk), c.label) << testing::PrintToString(c.chunk);
}

TEST(Classification, ClassifiersNameThemselvesWhetherOrNotTheyMatch) {
  EXPECT_EQ(HTTPClassifier().Classify("x"), std::make_pair(false, "http"s));
  EXPECT_EQ(SSHClassifier().Classify("x"), std::make_pair(false, "ssh"s));
  EXPECT_EQ(TLSClassifier().Classify("x"), std::make_pair(false, "tls"s));
}

TEST(Classification, RandomBytesGetNoLabel) {
  // The fixed seed yields the same chunks on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string chunk(64, '\0');
    for (auto& c : chunk) c = static_cast<char>(rng() % 256);
    // Chunks that could rightly be labelled are ruled out: a first byte of 22 might begin a TLS
    // match, and the SSH forms are skipped below.
    if (chunk[0] == 22) chunk[0] = 0;
    if (chunk.starts_with("SSH") || chunk.find("OpenSSH") != std::string::npos) continue;
    EXPECT_EQ(DefaultSorter().Sort(chunk), "");
  }
}

}  // namespace
}  // namespace classification
