#include "hal/inventory/ambient.h"

#include <gtest/gtest.h>

namespace xk::ambient_test {
namespace {

TEST(Ambient, IsNotSupportedOnThisPlatform) {
  const AmbientAnswer a = readAmbient();
  EXPECT_EQ(a.state, ReadingState::not_supported);
  EXPECT_EQ(a.reading.ambient_c, 0.0);
  EXPECT_TRUE(a.reading.ambient_source.empty());
  EXPECT_TRUE(a.reading.ambient_sensor.empty());
}

}  // namespace
}  // namespace xk::ambient_test
