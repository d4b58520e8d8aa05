#include "modules/silicon/fma_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xk::fma_window_test {
namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// A valid window: 4 waves on units 0 and 1, 1000 MHz over 0.25 s of a 1 GHz timer.
FmaWindow goodWindow() {
  FmaWindow w;
  w.totalCycles = 250000000;
  w.steadyCycles = 250000000;
  w.steadyTicks = 250000000;
  w.startedWaves = 4;
  w.work = {1000, 1000, 2000, 2000};
  w.unit = {0, 0, 1, 1};
  w.power = PowerFlags{false, true};
  return w;
}

TEST(FmaWindow, ValidWindowGivesClockAndRatePerUnit) {
  const WindowVerdict v = judgeWindow(goodWindow(), kUnitSchemeNvidiaSm, opsPerWaveUnit(32, 32), 1e9, 0);
  ASSERT_TRUE(v.valid) << v.reason;
  EXPECT_EQ(v.units, 2);
  EXPECT_DOUBLE_EQ(v.clockMhz, 1000);
  EXPECT_DOUBLE_EQ(v.flopsPerUnitClock, 6000.0 * 32 * 512 / 250000000 / 2);
  EXPECT_EQ(opsPerWaveUnit(32, 8), 32u * 128);
}

// Each row breaks a good window in one or more ways; the first test in the order names it.
TEST(FmaWindow, RefusalsInOrder) {
  const struct {
    const char* reason;
    std::function<void(FmaWindow&)> spoil;
    int32_t census = 0;
  } cases[] = {
      {"not every FMA wave had started when the window opened",
       [](FmaWindow& w) {
         w.startedWaves = 3;
         w.work[1] = kAllOnes;
         w.power.atLimit = true;
       }},
      {"an FMA wave did not report",
       [](FmaWindow& w) {
         w.unit[2] = -1;
         w.pauses = 2;
       }},
      {"an FMA wave did not report", [](FmaWindow& w) { w.unit.pop_back(); }},
      {"an FMA wave did not report", [](FmaWindow& w) { w = FmaWindow{}; }},
      {"a compute unit completed no work inside the window",
       [](FmaWindow& w) {
         w.work[2] = w.work[3] = 0;
         w.pauses = 1;
       }},
      {"the clock wave saw the GPU pause", [](FmaWindow& w) { w.pauses = 1; }},
      {"the clock wave saw the GPU pause", [](FmaWindow& w) { w.steadyTicks = 0; }},
      {"the clock wave saw the GPU pause",
       [](FmaWindow& w) {
         w.totalCycles = 0;
         w.power.atLimit = true;
       }},
      {"the card was at its power limit", [](FmaWindow& w) { w.power.atLimit = true; }, 3},
      {"the window did not run on every compute unit the census counted", [](FmaWindow&) {}, 3},
      {"", [](FmaWindow&) {}, 2},
  };
  for (const auto& c : cases) {
    FmaWindow w = goodWindow();
    c.spoil(w);
    const WindowVerdict v = judgeWindow(w, kUnitSchemeNvidiaSm, 1024, 1e9, c.census);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.valid, v.reason.empty());
    if (!v.valid) {
      EXPECT_EQ(v.units + v.clockMhz + v.flopsPerUnitClock, 0);
    }
  }
}

TEST(FmaWindow, SchemeOneIdsAreDecodedIntoUnits) {
  FmaWindow w = goodWindow();
  // Four waves of one work-group processor: two SIMDs of each of its two compute units.
  w.unit = {0x400, 0x400 | 1 << 8 | 3, 0x600, 0x600 | 1 << 8};
  const WindowVerdict v = judgeWindow(w, kUnitSchemeAmdHwId, 1024, 1e8, 2);
  ASSERT_TRUE(v.valid) << v.reason;
  EXPECT_EQ(v.units, 2);
  EXPECT_DOUBLE_EQ(v.clockMhz, 100);  // 0.25e9 cycles over 2.5 s of a 100 MHz timer
}

TEST(FmaWindow, PowerFlagsTable) {
  const auto reading = [](float draw, float limit, ReadingState state) {
    PowerReading p;
    p.power_w = draw;
    p.state = state;
    p.enforced_limit_w = limit;
    p.enforced_limit_state = state;
    return p;
  };
  const auto reasons = [](bool known, bool cap, bool brake) {
    ThrottleReasons r;
    r.state = known ? ReadingState::collected : ReadingState::not_supported;
    r.known = known;
    r.sw_power_cap = cap;
    r.hw_power_brake = brake;
    return r;
  };
  const ReadingState got = ReadingState::collected;
  const ReadingState none = ReadingState::not_supported;
  const struct {
    const char* name;
    PowerReading power;
    ThrottleReasons throttle;
    bool at_limit, headroom;
  } cases[] = {
      {"exactly 0.9 x the limit is at the limit", reading(270, 300, got), reasons(true, false, false), true, false},
      {"below 0.9 x the limit is clear", reading(269, 300, got), reasons(false, false, false), false, true},
      {"a cap signalled under a clear draw", reading(100, 300, got), reasons(true, true, false), true, false},
      {"a power cap without a usable draw", reading(0, 0, none), reasons(true, true, false), true, false},
      {"a power brake without a usable draw", reading(290, 0, got), reasons(true, false, true), true, false},
      {"reasons read without a cap know the headroom", reading(0, 0, none), reasons(true, false, false), false, true},
      {"nothing read", reading(0, 0, none), reasons(false, true, false), false, false},
  };
  for (const auto& c : cases) {
    const PowerFlags f = powerFlagsOf(c.power, c.throttle);
    EXPECT_EQ(f.atLimit, c.at_limit) << c.name;
    EXPECT_EQ(f.headroomKnown, c.headroom) << c.name;
  }
}

}  // namespace
}  // namespace xk::fma_window_test
