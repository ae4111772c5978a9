// The main of the Windows platform tests that have cases Wine cannot run,
// named WindowsOnly.*. Given --wine-gap=<why>, the program runs just those:
// under Wine it prints the reason and exits 77 (skipped) instead. Without
// it, it runs every other case (or those a --gtest_filter names).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/windows/wintest.h"

int main(int argc, char** argv) {
  std::string gap;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--wine-gap=", 11) == 0) gap = argv[i] + 11;
  }
  testing::InitGoogleTest(&argc, argv);
  if (gap.empty()) {
    // A filter given on the command line (a test starting itself) stands.
    if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, "-WindowsOnly.*");
    return RUN_ALL_TESTS();
  }
  if (wintest::UnderWine()) {
    std::printf("skipped under Wine: %s\n", gap.c_str());
    return 77;
  }
  GTEST_FLAG_SET(filter, "WindowsOnly.*");
  return RUN_ALL_TESTS();
}
