#include "core/version_compare.h"

#include <gtest/gtest.h>

namespace xk::version_compare_test {
namespace {

TEST(VersionCompare, ParsesDottedParts) {
  struct Case {
    const char* text;
    std::vector<int> parts;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2.3-beta.4", {1, 2, 3}},
      {"0.9.197+g1234-dirty", {0, 9, 197}},
      {"1.", {1}},
      {"1..2", {1, 0, 2}},
      {"1.x.3", {1, 0, 3}},
      {"1.12345678901", {1, 0}},
      {" 7rc.2", {7, 2}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.parts) << c.text;
}

TEST(VersionCompare, ComparesElementWise) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.2.3-beta", "1.2.3", 0},
      {"0.9.197+build.7", "0.9.197", 0},
      {"0.10", "0.9.197", 1},
      {"2", "1.99.99", 1},
      {"1.0.1", "1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(VersionCompare, NewerNeedsALatestVersion) {
  EXPECT_FALSE(isNewerVersion("", "1.0"));
  EXPECT_FALSE(isNewerVersion("", ""));
  EXPECT_TRUE(isNewerVersion("0.1", ""));
  EXPECT_TRUE(isNewerVersion("1.10", "1.9"));
  EXPECT_FALSE(isNewerVersion("1.9", "1.9.0"));
  EXPECT_FALSE(isNewerVersion("1.8", "1.9"));
}

}  // namespace
}  // namespace xk::version_compare_test
