// The memory-clock sweep against a card whose lock answers are scripted per clock, and a pattern
// pass that answers per locked clock: which clocks are chosen, what is booked and named, and what
// the step says and resets when a lock is refused, a pass fails or the operator stops.
#include "modules/memory/vram_mclk_sweep.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "hal/telemetry/mock_telemetry.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::vram_mclk_sweep_test {
namespace {

TEST(MemoryClockSweep, ChosenClocks) {
  struct Case {
    std::vector<uint32_t> supported;
    std::vector<uint32_t> chosen;
  };
  const Case cases[] = {
      {{10501, 405, 9501, 810, 5001, 810, 405}, {405, 810, 5001, 9501, 10501}},
      {{9501, 810}, {810, 9501}},
      {{810}, {810}},
      {{100, 200, 300, 400, 500, 600, 700, 800, 900}, {100, 300, 500, 700, 900}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseMemoryClocks(c.supported), c.chosen) << testing::PrintToString(c.supported);
}

// A card that answers each lock as scripted for its clock and runs its memory `offset` MHz off the
// locked clock; it counts its resets.
class ClockCard : public MockTelemetry {
 public:
  ClockCard() : MockTelemetry(card()) {}

  SupportedClocks supportedMemoryClocks() override { return supported; }
  ReadingState lockMemoryClocks(uint32_t mhz) override {
    auto it = refuse.find(mhz);
    if (it != refuse.end()) return it->second;
    locked = mhz;
    return ReadingState::collected;
  }
  void resetMemoryClocks() override {
    locked = 0;
    ++resets;
  }
  ClockReading clocks() override {
    ClockReading c;
    c.memory_mhz = locked + offset;
    c.state = ReadingState::collected;
    return c;
  }

  SupportedClocks supported{{405, 810, 5001, 9501, 10501}, ReadingState::collected};
  std::map<uint32_t, ReadingState> refuse;
  uint32_t offset = 0;
  uint32_t locked = 0;
  int resets = 0;

 private:
  static MockCard card() {
    MockCard c = mockCard(Vendor::NVIDIA, 0);
    c.identity.value().pci_bus_id = "00000000:01:00.0";
    return c;
  }
};

constexpr uint64_t kMclkClaimWords = 1000;

struct MclkRig {
  MclkRig() {
    setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
    gpu.telemetry = &card;
    gpu.props.pci_bus_id = "00000000:01:00.0";
  }
  ~MclkRig() { unsetenv("XK_DATA_DIR"); }

  // Each pass answers what `at` gives for the clock the card is locked at (0 when none is given).
  PatternPassFn pass() {
    return [this](const VramPattern&) -> Result<uint64_t> {
      passes.push_back(card.locked);
      auto it = at.find(card.locked);
      if (it == at.end()) return uint64_t{0};
      return it->second;
    };
  }
  double metric(const std::string& key) const {
    auto it = metrics.find(key);
    return it == metrics.end() ? -1 : it->second.v;
  }
  bool markerLeft() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/store", ec)) {
      if (e.path().filename().string().rfind("memclock_lock_", 0) == 0) return true;
    }
    return false;
  }

  test::TempDir dir;
  test::ManualClock manual;
  test::ScopedClock scoped{manual};
  ClockCard card;
  GpuContext gpu;
  TestConfig config;
  SweepTally tally;
  MetricMap metrics;
  std::map<uint32_t, Result<uint64_t>> at;
  std::vector<uint32_t> passes;  // the clock of each pass
};

std::string errorsAt(uint32_t mhz) {
  return metricKey(metric_stem::vram_memory_clock_errors_count_, std::to_string(mhz).c_str());
}

TEST(MemoryClockSweep, EveryClockIsPassedThreeTimesAndNamedByTheClockTheCardRuns) {
  MclkRig rig;
  rig.card.offset = 1;
  rig.at.emplace(9501, uint64_t{2});
  const int64_t t0 = rig.manual.nowMs();
  sweepMemoryClocks(rig.gpu, rig.config, rig.pass(), kMclkClaimWords, rig.tally, rig.metrics);
  EXPECT_EQ(rig.passes, (std::vector<uint32_t>{405, 405, 405, 810, 810, 810, 5001, 5001, 5001, 9501, 9501, 9501,
                                               10501, 10501, 10501}));
  EXPECT_GE(rig.manual.nowMs() - t0, 5 * 150);  // each clock settles first
  for (uint32_t mhz : {406u, 811u, 5002u, 10502u}) EXPECT_EQ(rig.metric(errorsAt(mhz)), 0) << mhz;
  EXPECT_EQ(rig.metric(errorsAt(9502)), 6);
  EXPECT_EQ(rig.metric(errorsAt(9501)), -1);
  EXPECT_EQ(rig.tally.locked_clock_mismatches, 6u);
  EXPECT_EQ(rig.tally.mismatches, 6u);
  EXPECT_EQ(rig.tally.element_reads, 15u);
  EXPECT_EQ(rig.metric(metricName(metric::vram_memory_clock_sweep_available_flag)), 1);
  EXPECT_EQ(rig.tally.evidence, "");
  EXPECT_EQ(rig.card.locked, 0u);
  EXPECT_FALSE(rig.markerLeft());
}

TEST(MemoryClockSweep, ARefusalAtTheThirdClockKeepsTheFirstTwo) {
  MclkRig rig;
  rig.card.refuse[5001] = ReadingState::not_supported;
  sweepMemoryClocks(rig.gpu, rig.config, rig.pass(), kMclkClaimWords, rig.tally, rig.metrics);
  EXPECT_EQ(rig.passes.size(), 6u);
  EXPECT_EQ(rig.metric(errorsAt(405)), 0);
  EXPECT_EQ(rig.metric(errorsAt(810)), 0);
  EXPECT_EQ(rig.metric(errorsAt(5001)), -1);
  EXPECT_EQ(rig.metric(metricName(metric::vram_memory_clock_sweep_available_flag)), 1);
  EXPECT_EQ(rig.tally.evidence, "");
}

// What the step says when no clock was locked or a pass went wrong; the clock is reset and no
// marker stays behind in every case.
TEST(MemoryClockSweep, TheStepsTexts) {
  struct Case {
    const char* name;
    std::function<void(MclkRig&)> set;
    const char* text;
    std::map<uint16_t, double> flags;
  };
  const Case cases[] = {
      {"one clock", [](MclkRig& r) { r.card.supported.mhz = {810}; },
       "mclk-sweep: memory-clock control not supported on this GPU/driver ",
       {{metric::vram_memory_clock_sweep_available_flag, 0}}},
      {"no clock list", [](MclkRig& r) { r.card.supported.state = ReadingState::not_supported; },
       "mclk-sweep: memory-clock control not supported on this GPU/driver ",
       {{metric::vram_memory_clock_sweep_available_flag, 0}}},
      {"needs admin", [](MclkRig& r) { r.card.refuse[405] = ReadingState::permission_denied; },
       "mclk-sweep needs ADMINISTRATOR/elevated to lock the memory clock -- skipped ",
       {{metric::vram_memory_clock_sweep_needs_admin_flag, 1}}},
      {"lock refused", [](MclkRig& r) { r.card.refuse[405] = ReadingState::unavailable; },
       "mclk-sweep: memory-clock lock not supported here ", {{metric::vram_memory_clock_sweep_available_flag, 0}}},
      {"stopped", [](MclkRig& r) { r.config.should_stop = [] { return true; }; },
       "mclk-sweep: stopped by the operator before a memory clock was locked ", {}},
      {"pass fails",
       [](MclkRig& r) { r.at.emplace(810, Error{FailureKind::cuda_error, "cudaDeviceSynchronize(): unspecified launch failure"}); },
       "mclk-sweep aborted (cudaDeviceSynchronize(): unspecified launch failure) ",
       {{metric::vram_memory_clock_diagnostic_error_flag, 1}, {metric::vram_memory_clock_sweep_available_flag, 1}}},
  };
  for (const Case& c : cases) {
    MclkRig rig;
    c.set(rig);
    sweepMemoryClocks(rig.gpu, rig.config, rig.pass(), kMclkClaimWords, rig.tally, rig.metrics);
    EXPECT_EQ(rig.tally.evidence, c.text) << c.name;
    for (const auto& [id, v] : c.flags) EXPECT_EQ(rig.metric(metricName(id)), v) << c.name << " " << metricName(id);
    EXPECT_EQ(rig.tally.locked_clock_mismatches, 0u) << c.name;
    EXPECT_GE(rig.card.resets, 1) << c.name;
    EXPECT_EQ(rig.card.locked, 0u) << c.name;
    EXPECT_FALSE(rig.markerLeft()) << c.name;
  }
}

// A count no pass can have (more wrong reads than words, or the not-measured answer) ends the
// sweep with the tally marked not credible; nothing is booked for that clock.
TEST(MemoryClockSweep, AnImplausibleCountEndsTheSweep) {
  MclkRig rig;
  rig.at.emplace(810, ~uint64_t{0});
  sweepMemoryClocks(rig.gpu, rig.config, rig.pass(), kMclkClaimWords, rig.tally, rig.metrics);
  EXPECT_TRUE(rig.tally.not_credible);
  EXPECT_EQ(rig.passes.size(), 4u);
  EXPECT_EQ(rig.metric(errorsAt(405)), 0);
  EXPECT_EQ(rig.metric(errorsAt(810)), -1);
  EXPECT_EQ(rig.tally.mismatches, 0u);
  EXPECT_EQ(rig.card.locked, 0u);
}

}  // namespace
}  // namespace xk::vram_mclk_sweep_test
