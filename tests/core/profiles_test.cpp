#include "core/profiles.h"

#include <gtest/gtest.h>

namespace xk::profiles_test {
namespace {

TEST(Profiles, LookupByIdFallsBackToTheFirstRow) {
  EXPECT_STREQ(profileName(1), "diagnostic");
  EXPECT_STREQ(profileName(3), "custom");
  EXPECT_STREQ(profileName(7), "stress");
  EXPECT_EQ(profileIndex(2), 2);
  EXPECT_EQ(profileIndex(-1), 0);
  EXPECT_STREQ(profileRows()[2].label_key, "profile.s.endurance");
}

}  // namespace
}  // namespace xk::profiles_test
