// Thermal-locate's pulses against a card whose readings are scripted sample by sample, on a clock
// that moves only when the hammer pauses: what stops it, the parameters it runs with, the cells it
// picks, and what it records.
#include "modules/memory/vram_thermal.h"

#include <deque>

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "hal/runtime/unavailable_gpu_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "tests/support/manual_clock.h"

namespace xk::vram_thermal_test {
namespace {

TEST(ThermalLocate, Parameters) {
  struct Case {
    int32_t level, max_c, secs;
    bool memory;
    int32_t want_level, want_pause_ms, want_limit_s;
    double want_die_cap;
  };
  const Case cases[] = {
      {0, 0, 0, true, 1, 210, 60, 70},   {2, 0, 0, true, 2, 170, 60, 70},  {4, 85, 0, true, 4, 90, 60, 85},
      {9, 0, 0, true, 5, 50, 60, 70},    {4, 0, 0, false, 3, 130, 45, 70}, {1, 0, 20, false, 1, 210, 20, 70},
  };
  for (const Case& c : cases) {
    TestConfig config;
    config.vram_thermal_level = c.level;
    config.vram_thermal_max_c = c.max_c;
    config.vram_thermal_secs = c.secs;
    const ThermalParams p = thermalParams(config, c.memory);
    EXPECT_EQ(p.level, c.want_level) << c.level;
    EXPECT_EQ(p.pause_ms, c.want_pause_ms) << c.level;
    EXPECT_EQ(p.limit_s, c.want_limit_s) << c.level;
    EXPECT_EQ(p.die_cap_c, c.want_die_cap) << c.max_c;
  }
}

// Three chunks of 100 words: the one holding most bad indices (counting repeats), the lowest on a
// tie; each offset once, ascending.
TEST(ThermalLocate, TheChunkWithMostBadWords) {
  auto rt = makeUnavailableGpuRuntime(Vendor::NVIDIA, "cuda", 100, "no card");
  VramClaim claim(*rt);
  claim.sizes = {100, 100, 100};
  claim.base = {0, 100, 200};
  std::optional<HammerTarget> t = hammerTarget(claim, {250, 150, 120, 150, 10, 260});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunk, 1u);
  EXPECT_EQ(t->offsets, (std::vector<uint64_t>{20, 50}));
  t = hammerTarget(claim, {250, 10});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->chunk, 0u);
  EXPECT_FALSE(hammerTarget(claim, {300, 999}));
}

// A card answering one scripted sample per reading of its die temperature (the first is the start);
// the last sample repeats. An empty optional is a reading that does not answer.
class ScriptedThermalCard : public MockTelemetry {
 public:
  ScriptedThermalCard() : MockTelemetry(mockCard(Vendor::NVIDIA, 0)) {}
  Reading temperature() override {
    const std::optional<double> v = next(die);
    return v ? Reading{static_cast<float>(*v), ReadingState::collected} : Reading{0, ReadingState::unavailable};
  }
  Reading memoryTemperature() override {
    if (memory.empty()) return {};
    const std::optional<double> v = next(memory);
    return v ? Reading{static_cast<float>(*v), ReadingState::collected} : Reading{0, ReadingState::unavailable};
  }
  ThrottleReasons throttleReasons() override {
    ThrottleReasons t;
    t.known = true;
    t.sw_thermal = throttling;
    t.state = ReadingState::collected;
    return t;
  }
  static std::optional<double> next(std::deque<std::optional<double>>& q) {
    const std::optional<double> v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  std::deque<std::optional<double>> die{50.0};
  std::deque<std::optional<double>> memory;  // empty: no memory sensor
  bool throttling = false;
};

struct HammerRig {
  test::ManualClock manual;
  test::ScopedClock scoped{manual};
  ScriptedThermalCard card;
  TestConfig config;
  MetricMap metrics;
  std::string evidence;
  int pulses = 0;

  Result<Unit> run() {
    const ThermalParams params = thermalParams(config, !card.memory.empty());
    return hammerUntilStopped(card, params, 2, [this]() -> Result<Unit> {
      ++pulses;
      return Unit{};
    }, config, metrics, evidence);
  }
  double metric(uint16_t id) const {
    auto it = metrics.find(metricName(id));
    return it == metrics.end() ? -1 : it->second.v;
  }
};

std::string stoppedBy(const std::string& evidence) {
  const size_t at = evidence.find("(stopped: ");
  if (at == std::string::npos) return "";
  return evidence.substr(at + 10, evidence.find(") -- ", at) - at - 10);
}

TEST(ThermalLocate, WhatStopsTheHammer) {
  struct Case {
    const char* name;
    std::deque<std::optional<double>> die, memory;
    int32_t max_c;
    const char* reason;
    int pulses;
  };
  const Case cases[] = {
      {"memory at exactly 90", {50.0}, {80.0, 85.0, 90.0}, 0, "memory temp cap", 3},
      {"die at the default cap", {60.0, 65.0, 70.0}, {60.0}, 0, "die temp cap", 2},
      {"die below a raised cap", {60.0, 65.0, 70.0, 76.0, 82.0, 85.0}, {60.0}, 85, "die temp cap", 5},
      {"a 9 C rise between pulses", {50.0, 50.0, 59.0}, {60.0}, 0, "fast rise (safety)", 2},
      {"an 8 C rise is not fast", {50.0, 50.0, 58.0, 69.0}, {60.0}, 200, "fast rise (safety)", 3},
  };
  for (const Case& c : cases) {
    HammerRig h;
    h.card.die = c.die;
    h.card.memory = c.memory;
    h.config.vram_thermal_max_c = c.max_c;
    ASSERT_TRUE(h.run()) << c.name;
    EXPECT_EQ(stoppedBy(h.evidence), c.reason) << c.name << ": " << h.evidence;
    EXPECT_EQ(h.pulses, c.pulses) << c.name;
    EXPECT_EQ(h.metric(metric::vram_thermal_locate_flag), 1) << c.name;
  }
}

TEST(ThermalLocate, ThrottleAndOperator) {
  HammerRig throttled;
  throttled.card.throttling = true;
  ASSERT_TRUE(throttled.run());
  EXPECT_EQ(stoppedBy(throttled.evidence), "thermal throttle");
  EXPECT_EQ(throttled.pulses, 1);

  HammerRig stopped;
  stopped.config.should_stop = [] { return true; };
  ASSERT_TRUE(stopped.run());
  EXPECT_EQ(stoppedBy(stopped.evidence), "stopped by operator");
}

// Level 4 on a card without a memory sensor: level 3, 130 ms pauses, 45 s, the warning; the line
// and the peaks.
TEST(ThermalLocate, WithoutAMemorySensorTheLimitAndTheWarning) {
  HammerRig h;
  h.config.vram_thermal_level = 4;
  h.card.die = {50.0, 51.0, 53.0, 52.0};
  const int64_t t0 = h.manual.nowMs();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(h.run());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING: this card does NOT expose memory-chip temperature --"), std::string::npos) << out;
  EXPECT_NE(out.find("(45s max, level capped at 3.)"), std::string::npos) << out;
  EXPECT_NE(out.find("die 53C (started 50, +3)"), std::string::npos) << out;
  EXPECT_EQ(stoppedBy(h.evidence), "time limit");
  const int64_t elapsed = h.manual.nowMs() - t0;
  EXPECT_GE(elapsed, 45000);
  EXPECT_LT(elapsed, 45000 + 130);
  EXPECT_EQ(h.pulses, static_cast<int>(elapsed / 130) + 1);
  EXPECT_EQ(h.evidence,
            "thermal-locate: hammered 2 faulty cell(s) at level 3 (stopped: time limit) -- the hottest GDDR chip under "
            "your camera is the replacement candidate ");
  EXPECT_EQ(h.metric(metric::vram_thermal_level_code), 3);
  EXPECT_EQ(h.metric(metric::vram_thermal_edge_c_peak), 53);
  EXPECT_EQ(h.metric(metric::vram_thermal_memory_c_peak), -1);
}

TEST(ThermalLocate, ALostReadingGivesTheDiagnosticFlagInsteadOfPeaks) {
  struct Case {
    std::deque<std::optional<double>> die, memory;
    const char* reason;
  };
  const Case cases[] = {
      {{50.0, 52.0, std::nullopt}, {60.0}, "die temperature reading lost"},
      {{50.0}, {60.0, 61.0, std::nullopt}, "memory temperature reading lost"},
  };
  for (const Case& c : cases) {
    HammerRig h;
    h.card.die = c.die;
    h.card.memory = c.memory;
    ASSERT_TRUE(h.run());
    EXPECT_EQ(stoppedBy(h.evidence), c.reason);
    EXPECT_EQ(h.metric(metric::vram_thermal_diagnostic_error_flag), 1) << c.reason;
    EXPECT_EQ(h.metric(metric::vram_thermal_edge_c_peak), -1) << c.reason;
    EXPECT_EQ(h.metric(metric::vram_thermal_memory_c_peak), -1) << c.reason;
  }
}

TEST(ThermalLocate, AFailedPulseIsReturned) {
  HammerRig h;
  const ThermalParams params = thermalParams(h.config, false);
  Result<Unit> r = hammerUntilStopped(h.card, params, 1, [] {
    return Result<Unit>(Error{FailureKind::cuda_error, "cudaDeviceSynchronize(): an illegal memory access was encountered"});
  }, h.config, h.metrics, h.evidence);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "cudaDeviceSynchronize(): an illegal memory access was encountered");
  EXPECT_EQ(h.evidence, "");
}

}  // namespace
}  // namespace xk::vram_thermal_test
