#include "hal/telemetry/live_sample.h"

#include <gtest/gtest.h>

#include "hal/telemetry/mock_telemetry.h"
#include "tests/support/reading_states.h"

namespace xk::live_sample_test {
namespace {

using test::kCollected;
using test::kNotSupported;
using test::kEstimated;

TEST(LiveSample, PowerPlausibility) {
  struct Case {
    float power_w;
    float limit_w;
    ReadingState limit_state;
    bool has_power;
    bool rejected;
    float enforced_limit_w;
  };
  const Case cases[] = {
      {450, 300, kCollected, true, false, 300},
      {451, 300, kCollected, false, true, 300},
      {451, 300, ReadingState::unavailable, true, false, 0},
      {5000, 0, kNotSupported, true, false, 0},
      {5000, 0, kCollected, true, false, 0},  // a zero limit bounds nothing
      {0, 300, kCollected, true, false, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.power_w << " W at " << c.limit_w << " W");
    MockCard card;
    card.power.power_w = c.power_w;
    card.power.state = kCollected;
    card.power.enforced_limit_w = c.limit_w;
    card.power.enforced_limit_state = c.limit_state;
    MockTelemetry t(card);
    const LiveSample s = readLiveSample(&t);
    EXPECT_EQ(s.has_power, c.has_power);
    EXPECT_EQ(s.power_rejected, c.rejected);
    EXPECT_EQ(s.power_w, c.has_power ? c.power_w : 0.0f);
    EXPECT_EQ(s.enforced_limit_w, c.enforced_limit_w);
  }

  MockCard unread;
  unread.power.power_w = 100;
  unread.power.state = ReadingState::unavailable;
  MockTelemetry t(unread);
  const LiveSample s = readLiveSample(&t);
  EXPECT_FALSE(s.has_power);
  EXPECT_FALSE(s.power_rejected);
}

TEST(LiveSample, ThrottleFlagsFromReasonMask) {
  struct Case {
    uint64_t mask;
    uint64_t supported;
    bool thermal, hw_thermal, power, throttled, extended;
  };
  const Case cases[] = {
      {0, 0x1ff, false, false, false, false, false},
      {kThrottleGpuIdle, 0x1ff, false, false, false, false, false},
      {kThrottleHwSlowdown, 0x1ff, false, false, true, true, false},
      {kThrottleSwThermal, 0x1ff, true, false, false, true, false},
      {kThrottleHwThermal, 0x1ff, true, true, false, true, false},
      {kThrottleSwPowerCap, 0x7ff, false, false, true, true, true},
      {kThrottleHwPowerBrake | kThrottleHwThermal, 0x7ff, true, true, true, true, true},
      {kThrottleReliability | kThrottleBoardLimit, 0x7ff, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    MockCard card;
    card.throttle_reasons = throttleReasonsFromMask(c.mask, c.supported);
    MockTelemetry t(card);
    const LiveSample s = readLiveSample(&t);
    EXPECT_TRUE(s.has_throttle);
    EXPECT_EQ(s.thermal, c.thermal);
    EXPECT_EQ(s.hw_thermal, c.hw_thermal);
    EXPECT_EQ(s.power, c.power);
    EXPECT_EQ(s.throttled, c.throttled);
    EXPECT_EQ(s.has_extended, c.extended);
    EXPECT_EQ(s.hw_slowdown, (c.mask & kThrottleHwSlowdown) != 0);
    EXPECT_EQ(s.hw_power_brake, (c.mask & kThrottleHwPowerBrake) != 0);
    EXPECT_EQ(s.sw_power_cap, (c.mask & kThrottleSwPowerCap) != 0);
    EXPECT_EQ(s.reliability, (c.mask & kThrottleReliability) != 0);
    EXPECT_EQ(s.board_limit, (c.mask & kThrottleBoardLimit) != 0);
  }

  MockCard unread;
  unread.throttle_reasons = throttleReasonsFromMask(kThrottleHwThermal, 0);
  unread.throttle_reasons.state = ReadingState::unavailable;
  MockTelemetry t(unread);
  const LiveSample s = readLiveSample(&t);
  EXPECT_FALSE(s.has_throttle);
  EXPECT_FALSE(s.thermal);
}

TEST(LiveSample, EstimatedEdgeRefusedOtherSensorsTaken) {
  MockCard card;
  card.temperature = {61.0f, kEstimated};
  card.hotspot_temperature = {75.5f, kEstimated};
  card.memory_temperature = {70.0f, kCollected};
  card.core_voltage = {912, kEstimated};
  card.precise_edge_temperature = {60.25f, kEstimated};
  MockTelemetry t(card);
  const LiveSample s = readLiveSample(&t);
  EXPECT_FALSE(s.has_edge);
  EXPECT_EQ(s.edge_c, 0.0f);
  EXPECT_TRUE(s.has_hotspot);
  EXPECT_EQ(s.hotspot_c, 75.5f);
  EXPECT_TRUE(s.has_memory_temp);
  EXPECT_EQ(s.core_mv, 912u);
  EXPECT_TRUE(s.has_core_mv);
  EXPECT_EQ(s.precise_edge_c, 60.25f);

  card.temperature = {61.0f, kCollected};
  card.hotspot_temperature = {90.0f, ReadingState::unavailable};
  MockTelemetry collected(card);
  const LiveSample c = readLiveSample(&collected);
  EXPECT_TRUE(c.has_edge);
  EXPECT_EQ(c.edge_c, 61.0f);
  EXPECT_FALSE(c.has_hotspot);
  EXPECT_EQ(c.hotspot_c, 0.0f);
}

TEST(LiveSample, PartialClockFanAndUtilisation) {
  MockCard card;
  card.clocks = {1500, 1830, 9001, 0, kCollected, ReadingState::unavailable, kNotSupported, kCollected};
  card.fan_speed.percent = 40;
  card.fan_speed.percent_state = kCollected;
  card.fan_speed.rpm = 1234;
  card.fan_speed.rpm_state = ReadingState::unavailable;
  card.fan_speed.state = kCollected;
  card.utilization = {97, 12, kNotSupported, 30, kCollected, kCollected};
  MockTelemetry t(card);
  const LiveSample s = readLiveSample(&t);
  EXPECT_TRUE(s.has_sm);
  EXPECT_EQ(s.sm_mhz, 1830u);
  EXPECT_FALSE(s.has_memory_clock);
  EXPECT_TRUE(s.has_fan_pct);
  EXPECT_EQ(s.fan_pct, 40u);
  EXPECT_FALSE(s.has_fan_rpm);
  EXPECT_EQ(s.fan_rpm, 0u);
  EXPECT_EQ(s.fan_rpm_count, 0u);
  EXPECT_TRUE(s.has_gpu_pct);
  EXPECT_EQ(s.gpu_pct, 97u);
  EXPECT_FALSE(s.has_memory_pct);
  EXPECT_TRUE(s.has_codec_pct);
  EXPECT_EQ(s.codec_pct, 30u);
}

TEST(LiveSample, NullDeviceAndEmptyCardGiveNothing) {
  MockTelemetry empty{MockCard{}};
  for (IGpuTelemetry* device : {static_cast<IGpuTelemetry*>(nullptr), static_cast<IGpuTelemetry*>(&empty)}) {
    const LiveSample s = readLiveSample(device);
    for (bool flag : {s.has_edge, s.has_throttle, s.has_power, s.power_rejected, s.has_sm, s.has_memory_clock,
                      s.has_fan_pct, s.has_fan_rpm, s.has_gpu_pct, s.has_memory_pct, s.has_codec_pct,
                      s.has_hotspot, s.has_memory_temp, s.has_core_mv, s.has_precise_edge, s.throttled})
      EXPECT_FALSE(flag);
  }
}

TEST(LiveSample, MockCardSampleConvertsForTheLiveDisplay) {
  MockCard card = mockCard(Vendor::NVIDIA, 0);
  card.clocks.sm_mhz = 1830;
  card.fan_speed = {1, 55, 2100, kCollected, kCollected, 2100, 1, kCollected};
  MockTelemetry t(card);
  const LiveSample s = readLiveSample(&t);
  EXPECT_EQ(s.edge_c, 45.0f);
  EXPECT_EQ(s.power_w, 60.0f);
  EXPECT_EQ(s.enforced_limit_w, 170.0f);
  EXPECT_FALSE(s.throttled);  // idle is not a slowdown
  EXPECT_TRUE(s.has_throttle);

  const LiveTelemetry live(s);
  EXPECT_EQ(live.sm_mhz, 1830.0f);
  EXPECT_TRUE(live.has_sm);
  EXPECT_EQ(live.edge_c, 45.0f);
  EXPECT_EQ(live.hotspot_c, 55.0f);
  EXPECT_EQ(live.memory_c, 50.0f);
  EXPECT_EQ(live.core_mv, 800u);
  EXPECT_EQ(live.power_w, 60.0f);
  EXPECT_EQ(live.fan_rpm, 2100u);
  EXPECT_TRUE(live.has_fan_rpm);
  EXPECT_FALSE(live.has_precise_edge);
  EXPECT_FALSE(live.has_rate);
  EXPECT_EQ(live.rate, 0.0);
  EXPECT_STREQ(live.rate_unit, "");
  EXPECT_STREQ(live.rate_label, "");
}

}  // namespace
}  // namespace xk::live_sample_test
