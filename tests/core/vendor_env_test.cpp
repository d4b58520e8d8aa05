#include "core/vendor_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace xk::vendor_env_test {
namespace {

TEST(VendorEnv, KnownNamesInAnyCase) {
  for (const char* ok : {"", "amd", "AMD", "nvidia", "NVidia", "nv", "Nv"}) EXPECT_TRUE(isKnownVendorName(ok)) << ok;
  for (const char* bad : {"apple", "intel", "nvidia ", "amd,nvidia"}) EXPECT_FALSE(isKnownVendorName(bad)) << bad;
}

TEST(VendorEnv, ExportedForChildren) {
  EXPECT_EQ(setVendorEnv("nvidia"), 0);
  ASSERT_NE(std::getenv("XK_VENDOR"), nullptr);
  EXPECT_STREQ(std::getenv("XK_VENDOR"), "nvidia");
}

}  // namespace
}  // namespace xk::vendor_env_test
