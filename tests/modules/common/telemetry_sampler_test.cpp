#include "modules/common/telemetry_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "hal/telemetry/mock_telemetry.h"
#include "tests/support/manual_clock.h"

namespace xk {
namespace telemetry_sampler_test {
namespace {

// A card whose readings a script sets at the start of each tick (the sampler reads power first).
// Once `ticks` ticks have run the test stops the sampler; the ticks that still run meanwhile go
// through the script too, which must leave the figures under test as they are.
class ScriptedCard : public MockTelemetry {
 public:
  ScriptedCard(int ticks, std::function<void(int tick, MockCard& card)> script)
      : MockTelemetry(MockCard{}), m_ticks(ticks), m_script(std::move(script)) {}
  PowerReading power() override {
    const int tick = m_tick++;
    m_script(tick, m_card);
    if (tick + 1 >= m_ticks) m_done.store(true);
    return m_card.power;
  }
  Reading temperature() override { return m_card.temperature; }
  Reading hotspotTemperature() override { return m_card.hotspot_temperature; }
  Reading memoryTemperature() override { return m_card.memory_temperature; }
  ClockReading clocks() override { return m_card.clocks; }
  FanReading fanSpeed() override { return m_card.fan_speed; }
  UintReading coreVoltage() override { return m_card.core_voltage; }

  // Waits (in real time) until the script has run; the manual clock lets the ticks race ahead.
  void waitDone() const {
    while (!m_done.load()) std::this_thread::yield();
  }

 private:
  int m_ticks;
  std::function<void(int, MockCard&)> m_script;
  std::atomic<int> m_tick{0};
  std::atomic<bool> m_done{false};
  MockCard m_card;
};

// Waits for the card's ticks (100 ms apart on a manual clock) and stops the sampler.
void runTicks(TelemetrySampler& sampler, ScriptedCard& card) {
  card.waitDone();
  sampler.stop();
}

TEST(TelemetrySampler, AStallOpensTwoSecondsAfterTheCounterStoppedAndCountsFromThreeSeconds) {
  // The counter rises every tick until 1.0 s, then stands; it rises again at `resume_s`.
  const struct {
    double resume_s;
    int32_t stalls;
    double longest_s;
  } cases[] = {{6.5, 1, 3.5}, {5.5, 0, 0}};
  for (const auto& c : cases) {
    test::ManualClock clock;
    test::ScopedClock scoped(clock);
    std::atomic<uint64_t> counter{0};
    ScriptedCard card(90, [&](int tick, MockCard&) {
      const double t = tick * 0.1;
      if (t <= 1.0 + 1e-9 || t >= c.resume_s - 1e-9) counter.fetch_add(1);
    });
    TelemetrySampler sampler(&card, 0, &counter, 0, nullptr, nullptr, 0);
    runTicks(sampler, card);
    EXPECT_EQ(sampler.stall_count, c.stalls) << c.resume_s;
    EXPECT_NEAR(sampler.longest_stall_s, c.longest_s, 1e-6) << c.resume_s;
    EXPECT_EQ(sampler.stall_start_s, -1);
  }
}

TEST(TelemetrySampler, FanCountsKeepTheSlowestFanOfTheMostFansRead) {
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  const uint32_t counts[] = {2, 2, 1, 3}, slowest[] = {900, 1000, 500, 800};
  ScriptedCard card(4, [&](int tick, MockCard& m) {
    if (tick >= 4) {
      m.fan_speed = FanReading{};
      return;
    }
    m.fan_speed.state = m.fan_speed.rpm_state = ReadingState::collected;
    m.fan_speed.rpm = 1200 + 10 * static_cast<uint32_t>(tick);
    m.fan_speed.rpm_fans = counts[tick];
    m.fan_speed.min_rpm = slowest[tick];
  });
  TelemetrySampler sampler(&card, 0, nullptr, 0, nullptr, nullptr, 0);
  runTicks(sampler, card);
  EXPECT_EQ(sampler.fan_rpm_read_count, 3u);
  EXPECT_EQ(sampler.fan_rpm_slowest_peak, 800u);
  EXPECT_EQ(sampler.fan_rpm_peak, 1230u);
  EXPECT_FALSE(sampler.fan_pct_peak.has_value());
}

TEST(TelemetrySampler, PeaksSumsAndWhatCountsAsRead) {
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  int lives = 0;
  ScriptedCard card(20, [](int tick, MockCard& m) {
    if (tick >= 20) {
      m = MockCard{};
      return;
    }
    m.power.state = tick == 12 ? ReadingState::unavailable : ReadingState::collected;
    m.power.power_w = 100 + tick;
    m.power.enforced_limit_w = 300;
    m.power.enforced_limit_state = ReadingState::collected;
    m.temperature = {static_cast<float>(50 + tick), ReadingState::collected};
    m.hotspot_temperature = {90, ReadingState::estimated};  // an estimate counts nowhere
  });
  TelemetrySampler sampler(&card, 1.0, nullptr, 0, [&](const LiveTelemetry& live) {
    ++lives;
    EXPECT_FALSE(live.has_hotspot);
  }, nullptr, 0);
  runTicks(sampler, card);
  EXPECT_EQ(sampler.power_peak_w, 119);
  EXPECT_EQ(sampler.power_limit_w, 300);
  EXPECT_EQ(sampler.power_count, 9);  // ticks at 1.0 s to 1.9 s, less the one without power
  EXPECT_EQ(sampler.edge_peak_c, 69);
  EXPECT_EQ(sampler.die_peak_c, 69);
  EXPECT_EQ(sampler.hotspot_peak_c, 0);
  EXPECT_EQ(sampler.hotspot_count, 0);
  EXPECT_FALSE(sampler.hotspot_plateau_seen);
  EXPECT_EQ(sampler.edge_count, 10);
  EXPECT_GE(lives, 20);
}

TEST(TelemetrySampler, WithoutTelemetryNothingIsSampled) {
  TelemetrySampler sampler(nullptr, 0, nullptr, 0, nullptr, nullptr, 0);
  sampler.stop();
  sampler.stop();
  EXPECT_EQ(sampler.power_count, 0);
  EXPECT_EQ(sampler.stall_count, 0);
  EXPECT_EQ(sampler.iterations_peak, -1);
}

}  // namespace
}  // namespace telemetry_sampler_test
}  // namespace xk
