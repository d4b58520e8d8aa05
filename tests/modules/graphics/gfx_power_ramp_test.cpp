#include "modules/graphics/gfx_power_ramp.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace xk::gfx_power_ramp_test {
namespace {

// One reading given to a fresh ramp at n = 1000, and the n it leaves.
float afterReadings(std::initializer_list<GfxPower> readings) {
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  auto it = readings.begin();
  std::function<GfxPower()> provider = [&] { return *it; };
  GfxPowerRamp ramp(provider, true, 1000, 10, 100000, false);
  for (; it != readings.end(); ++it) {
    ramp.step();
    clock.advance(250);
  }
  return ramp.n();
}

TEST(GfxPowerRamp, MovesTowardJustUnderTheLimit) {
  EXPECT_FLOAT_EQ(afterReadings({{150, 300}}), 1300.0f);  // 50 %: the growth cap
  EXPECT_NEAR(afterReadings({{288, 300}}), 1060.0f, 0.01);  // 96 %: 2 x 3 %
  EXPECT_FLOAT_EQ(afterReadings({{2925, 3000}}), 1000.0f);  // 0.975 holds
  EXPECT_FLOAT_EQ(afterReadings({{3015, 3000}}), 1000.0f);  // 1.005 holds
  EXPECT_FLOAT_EQ(afterReadings({{303, 300}}), 970.0f);     // 1.01 shrinks
  EXPECT_FLOAT_EQ(afterReadings({{300, 0}, {0, 300}}), 1000.0f);
}

TEST(GfxPowerRamp, SamplesAtMostEveryQuarterSecondWithinItsLimits) {
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  int calls = 0;
  std::function<GfxPower()> provider = [&] {
    ++calls;
    return GfxPower{100, 300};
  };
  GfxPowerRamp ramp(provider, true, 1000, 10, 1500, false);
  ramp.step();
  clock.advance(100);
  ramp.step();
  EXPECT_EQ(calls, 1);
  EXPECT_FLOAT_EQ(ramp.n(), 1300.0f);
  clock.advance(150);
  ramp.step();
  EXPECT_EQ(calls, 2);
  EXPECT_FLOAT_EQ(ramp.n(), 1500.0f);  // clamped to n_max
}

TEST(GfxPowerRamp, WithoutProviderOrSwitchedOffNothingMoves) {
  std::function<GfxPower()> none;
  GfxPowerRamp empty(none, true, 1000, 10, 1500, false);
  empty.step();
  EXPECT_FLOAT_EQ(empty.n(), 1000.0f);
  std::function<GfxPower()> low = [] { return GfxPower{10, 300}; };
  GfxPowerRamp off(low, false, 1000, 10, 1500, false);
  off.step();
  EXPECT_FLOAT_EQ(off.n(), 1000.0f);
}

TEST(GfxPowerRamp, TracePrintsEachSample) {
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  std::function<GfxPower()> provider = [] { return GfxPower{300, 320}; };
  GfxPowerRamp ramp(provider, true, 1000, 10, 100000, true);
  testing::internal::CaptureStderr();
  ramp.step();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[gfx-ramp] now=300W cap=320W pct=93.8% ema=93.8% n=1105"),
            std::string::npos);
}

}  // namespace
}  // namespace xk::gfx_power_ramp_test
