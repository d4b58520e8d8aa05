// The idle sampler: what it reads from a card, how it averages and trims its histories, and what
// stands in for the card while a check runs.
#include "gui/model/idle_sampler.h"

#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace xk::gui::idle_sampler_test {
namespace {

constexpr auto kOk = ReadingState::collected;

MockCard idleCard() {
  MockCard card;
  card.temperature = {41, kOk};
  card.power.power_w = 38;
  card.power.state = kOk;
  card.clocks.graphics_mhz = 210;
  card.clocks.sm_mhz = 0;  // no SM clock: the core clock is the graphics clock
  card.clocks.sm_state = kOk;
  card.clocks.memory_mhz = 405;
  card.clocks.memory_state = kOk;
  card.clocks.state = kOk;
  card.fan_speed.rpm = 1100;
  card.fan_speed.rpm_state = kOk;
  card.fan_speed.state = kOk;
  card.core_voltage = {740, ReadingState::estimated};
  card.hotspot_temperature = {52, kOk};
  return card;  // memory temperature and the auxiliary sensor are not supported
}

// The edge temperature counts the reads: 1, 2, 3, ...
class CountingCard : public MockTelemetry {
 public:
  CountingCard() : MockTelemetry(idleCard()) {}
  Reading temperature() override { return {static_cast<float>(++reads), kOk}; }
  int reads = 0;
};

TEST(IdleSampler, ReadsTheCardsReadingsAndLeavesUnsupportedOnesClear) {
  MockTelemetry device(idleCard());
  const IdleSample s = readIdleSample(device);
  EXPECT_TRUE(s.has_edge && s.has_power && s.has_fan && s.has_core_mv && s.has_hotspot);
  EXPECT_FLOAT_EQ(s.edge_c, 41);
  EXPECT_FLOAT_EQ(s.core_mhz, 210);
  EXPECT_FLOAT_EQ(s.graphics_mhz, 210);
  EXPECT_FLOAT_EQ(s.memory_mhz, 405);
  EXPECT_TRUE(s.has_core_mhz && s.has_graphics_mhz && s.has_memory_mhz);
  EXPECT_EQ(s.fan, 1100u);
  EXPECT_EQ(s.core_mv, 740u);
  EXPECT_FALSE(s.has_memory_c);
  EXPECT_FALSE(s.has_aux_edge);

  IdleSampler sampler;
  sampler.select(&device);
  for (int i = 0; i < 8; ++i) sampler.sampleOnce();
  EXPECT_EQ(sampler.series(IdleSeries::Hotspot).size(), 2u);
  EXPECT_TRUE(sampler.series(IdleSeries::MemoryTemp).empty()) << "an unsupported reading gets no point";
}

TEST(IdleSampler, FourSamplesMakeAPointAndTheHistoryKeepsTheNewest120) {
  CountingCard device;
  IdleSampler sampler;
  sampler.select(&device);
  for (int i = 0; i < 3; ++i) sampler.sampleOnce();
  EXPECT_TRUE(sampler.series(IdleSeries::Edge).empty());
  sampler.sampleOnce();
  EXPECT_EQ(sampler.series(IdleSeries::Edge), std::vector<float>{2.5f});  // mean of 1..4
  for (int i = 4; i < 484; ++i) sampler.sampleOnce();
  const std::vector<float> edge = sampler.series(IdleSeries::Edge);
  ASSERT_EQ(edge.size(), 120u);
  EXPECT_FLOAT_EQ(edge.front(), 6.5f) << "the first point (2.5) was dropped";
  EXPECT_FLOAT_EQ(edge.back(), 482.5f);
  EXPECT_EQ(sampler.series(static_cast<IdleSeries>(9)), sampler.series(IdleSeries::MemoryTemp));

  sampler.clear();
  EXPECT_TRUE(sampler.series(IdleSeries::Edge).empty());
  EXPECT_FLOAT_EQ(sampler.latest().edge_c, 484) << "clearing keeps the latest reading";

  IdleSampler none;
  none.select(nullptr);
  for (int i = 0; i < 8; ++i) none.sampleOnce();
  EXPECT_TRUE(none.series(IdleSeries::Edge).empty());
  EXPECT_FALSE(none.latest().has_edge);
}

TEST(IdleSampler, WhilePausedThePostedReadingsStandInAndTheMemoryClockRepeats) {
  CountingCard device;
  IdleSampler sampler;
  sampler.select(&device);
  for (int i = 0; i < 4; ++i) sampler.sampleOnce();
  sampler.clear();
  sampler.m_paused = true;
  LiveTelemetry posted;
  posted.sm_mhz = 2520;
  posted.has_sm = true;
  posted.edge_c = 77;
  posted.has_edge = true;
  posted.memory_c = 88;
  posted.has_memory_temp = true;
  sampler.postLive(posted);
  for (int i = 0; i < 4; ++i) sampler.sampleOnce();
  EXPECT_EQ(device.reads, 4) << "the device is not read during a check";
  EXPECT_EQ(sampler.series(IdleSeries::CoreClock), std::vector<float>{2520});
  EXPECT_EQ(sampler.series(IdleSeries::GraphicsClock), std::vector<float>{2520});
  EXPECT_EQ(sampler.series(IdleSeries::MemoryClock), std::vector<float>{405});
  EXPECT_EQ(sampler.series(IdleSeries::Edge), std::vector<float>{77});
  EXPECT_EQ(sampler.series(IdleSeries::MemoryTemp), std::vector<float>{88});
  const IdleSample s = sampler.latest();
  EXPECT_FLOAT_EQ(s.power_w, 38) << "a reading the check does not post keeps its last value";
  EXPECT_EQ(s.fan, 1100u);
}

TEST(IdleSampler, ASimulatedCardsFirstPointTakesFourSamplesAndTheThreadWaitsOnTheClock) {
  auto spec = parseSimGpus("nvidia:1");
  ASSERT_TRUE(spec.ok());
  SimMachine machine(spec.value());
  TelemetryDevices devices = simulatedTelemetry(machine, Vendor::NVIDIA);
  ASSERT_FALSE(devices.empty());
  IGpuTelemetry* card = devices.at(0).get();

  IdleSampler passes;
  passes.select(card);
  for (int i = 0; i < 3; ++i) passes.sampleOnce();
  EXPECT_TRUE(passes.series(IdleSeries::Edge).empty());
  passes.sampleOnce();
  EXPECT_EQ(passes.series(IdleSeries::Edge).size(), 1u);
  EXPECT_EQ(passes.series(IdleSeries::Power).size(), 1u);
  EXPECT_EQ(passes.series(IdleSeries::CoreClock).size(), 1u);

  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  IdleSampler sampler;
  const int64_t start = manual.nowMs();
  sampler.attach(card);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sampler.series(IdleSeries::Edge).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const size_t points = sampler.series(IdleSeries::Edge).size();
  sampler.stop();
  EXPECT_GE(points, 3u);
  EXPECT_GE(manual.nowMs() - start, 2 * kSamplesPerPoint * kIdleSampleMs) << "each pass waits 200 ms of the clock";
  EXPECT_TRUE(sampler.series(IdleSeries::Edge).empty()) << "stopping frees the histories";
}

}  // namespace
}  // namespace xk::gui::idle_sampler_test
