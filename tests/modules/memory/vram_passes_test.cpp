// The pattern passes, the injectors and the timed fill on a simulated card of 256 MiB, claimed
// as two 64 MiB chunks.
#include "modules/memory/vram_passes.h"

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "modules/memory/vram_residency.h"
#include "tests/support/host_rate_share.h"
#include "tests/support/sim_timed_card.h"

namespace xk::vram_passes_test {
namespace {

constexpr uint64_t kChunkWords = uint64_t{8} << 20;

SimCardSpec smallCard(std::vector<SimFault> faults = {}) {
  SimCardSpec card = test::simCardOf(Vendor::NVIDIA, 16, std::move(faults));
  card.vram_bytes = uint64_t{512} << 20;
  card.free_bytes = uint64_t{256} << 20;
  card.memory_gbps = 800;
  card.host_gbps = 25;
  return card;
}

SimMachineSpec machineAt(double work_scale, SimCardSpec card) {
  SimMachineSpec spec = test::machineOf(card);
  spec.work_scale = work_scale;
  return spec;
}

// What a timed fill reads in GB/s for one launch of a chunk: the card's 800 GB/s less the launch's
// cost, 780; the host link's 25.
constexpr double kChunkFillGbps = 780;
constexpr double kHostFillGbps = 25;

struct PassCard {
  explicit PassCard(std::vector<SimFault> faults = {}, double work_scale = kSimWorkScale)
      : card(machineAt(work_scale, smallCard(std::move(faults)))), dev(*card.rt) {
    EXPECT_EQ(dev.mismatch_count.allocate(1), 0);
    EXPECT_EQ(dev.bad_words.allocate(kBadCapture), 0);
    EXPECT_EQ(dev.walk.allocate(2), 0);
    EXPECT_EQ(dev.claim.add(uint64_t{128} << 20, uint64_t{64} << 20), uint64_t{128} << 20);
  }
  test::SimTimedCard card;
  VramSweepDevice dev;
};

TEST(VramPasses, TheWordInjectorShowsInEveryPattern) {
  PassCard c;
  c.dev.inject.word = InjectSpec{1048576, 0xff00};
  for (const VramPattern& p : vramPatterns()) {
    SCOPED_TRACE(p.name);
    Result<uint64_t> count = runPatternPass(c.dev, p);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    Result<std::vector<BadWord>> bad = readBadWords(c.dev);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)[0].word, 1048576u);
    EXPECT_EQ((*bad)[0].got ^ (*bad)[0].expected, 0xff00u);
  }
  EXPECT_TRUE(c.dev.injected);
}

TEST(VramPasses, ACleanCardAndAnAliasThatWouldCrossAChunkEnd) {
  PassCard c;
  c.dev.inject.alias = InjectSpec{static_cast<int64_t>(kChunkWords - 100), 0x10000};
  for (const VramPattern& p : vramPatterns()) {
    Result<uint64_t> count = runPatternPass(c.dev, patternForPass(p, 1));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u) << p.name;
  }
  EXPECT_FALSE(c.dev.injected);
}

TEST(VramPasses, TheAliasInjectorRepeatsAGranule) {
  PassCard c;
  c.dev.inject.alias = InjectSpec{0, 0x10000};
  Result<uint64_t> address = runPatternPass(c.dev, vramPatterns()[0]);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, 8192u);
  Result<std::vector<BadWord>> bad = readBadWords(c.dev);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)[0].got - (*bad)[0].expected, 0x10000u);
  Result<uint64_t> solid = runPatternPass(c.dev, vramPatterns()[1]);
  ASSERT_TRUE(solid);
  EXPECT_EQ(*solid, 0u);
}

TEST(VramPasses, AFillThatDidNothingIsNotMeasured) {
  SimFault skip;
  skip.kind = SimFaultKind::no_exec;
  skip.kernel = "fillKernel";
  skip.nth = 2;
  PassCard c({skip});
  Result<uint64_t> count = runPatternPass(c.dev, vramPatterns()[7]);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, ~uint64_t{0});
}

TEST(VramPasses, OnePassWithoutASoak) {
  PassCard c;
  SweepTally tally;
  MetricMap metrics;
  std::vector<std::string> seen;
  TestConfig config;
  config.on_sweep_pass = [&](int, const std::string& p, int pass, uint64_t n, bool credible) {
    seen.push_back(p + ":" + std::to_string(pass) + ":" + std::to_string(n) + ":" + (credible ? "1" : "0"));
  };
  ASSERT_TRUE(runPatternSweep(c.dev, tally, config, 0, metrics));
  EXPECT_EQ(tally.pass, 1);
  EXPECT_EQ(tally.credible_passes, 8);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0], "address:0:0:1");
  EXPECT_EQ(seen[7], "random:0:0:1");
  EXPECT_TRUE(metrics.empty());
}

TEST(VramPasses, PatternsOfLaterPasses) {
  EXPECT_EQ(patternForPass(vramPatterns()[7], 1).value, 0x0123456789ABCDEFULL ^ 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(patternForPass(vramPatterns()[6], 1).value, 0u);
  EXPECT_EQ(patternForPass(vramPatterns()[6], 2).value, ~uint64_t{0});
  EXPECT_EQ(patternForPass(vramPatterns()[3], 5).value, 0xAAAAAAAAAAAAAAAAULL);
}

// A chunk fills at the card's memory rate, pinned host memory at its host link's.
TEST(VramPasses, TimedFillsFollowTheMemoryTheyWrite) {
  PassCard c;
  Result<double> card_rate = timedFill(c.dev, c.dev.claim.chunk(0), kChunkWords, 0);
  ASSERT_TRUE(card_rate);
  test::expectMeasuredRate(*card_rate / 1e9, kChunkFillGbps);
  PinnedBuffer<uint64_t> host(*c.card.rt);
  ASSERT_EQ(host.allocate(kChunkWords, kHostAllocPortable | kHostAllocMapped), 0);
  void* device = nullptr;
  ASSERT_EQ(c.card.rt->hostGetDevicePointer(&device, host.get(), 0), 0);
  Result<double> host_rate = timedFill(c.dev, static_cast<uint64_t*>(device), kChunkWords, 0);
  ASSERT_TRUE(host_rate);
  test::expectMeasuredRate(*host_rate / 1e9, kHostFillGbps);
}

// A timed fill writes its chunk as often as 1 GiB needs on a machine that runs the full
// repetition, and as often as the work scale leaves (once, at the default) on a simulated machine,
// whose fills last their modelled time: the rate read is the memory's either way.
TEST(VramPasses, ATimedFillRepeatsItsChunkAsTheWorkScaleLeaves) {
  struct Case {
    double work_scale;
    uint64_t fills;
  } cases[] = {{1.0, 16}, {0.25, 4}, {kSimWorkScale, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.work_scale);
    PassCard c({}, k.work_scale);
    Result<double> rate = timedFill(c.dev, c.dev.claim.chunk(0), kChunkWords, 0);
    ASSERT_TRUE(rate);
    test::expectMeasuredRate(*rate / 1e9, kChunkFillGbps);
    uint64_t walked = 0;
    ASSERT_EQ(c.card.rt->memcpy(&walked, c.dev.walk.get(), sizeof walked, CopyKind::DeviceToHost), 0);
    EXPECT_EQ(walked - (c.dev.epoch << 40), kChunkWords * k.fills);
  }
}

// The residency screen's best-of rounds: three on a machine that runs the full repetition, once at a
// simulated machine's default scale. The fills are counted as the card counts its fill kernel's
// runs, on a card whose fills do nothing at full scale (1 GiB a chunk: 16 launches each), so that
// the count costs the host nothing.
TEST(VramPasses, TheResidencyScreenRepeatsItsFillsAsTheWorkScaleLeaves) {
  SimFault idle;
  idle.kind = SimFaultKind::no_exec;
  idle.kernel = "fillKernel";
  struct Case {
    double work_scale;
    std::vector<SimFault> faults;
    uint64_t fills;
  } cases[] = {{1.0, {idle}, 3 * 2 * 16}, {kSimWorkScale, {}, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.work_scale);
    PassCard c(k.faults, k.work_scale);
    ASSERT_TRUE(screenResidency(c.dev, nullptr));
    EXPECT_EQ(c.card.machine.card(0).countKernelRun("fillKernel") - 1, k.fills);
  }
}

// At the default scale the opening screen's host probe fills 64 MiB of pinned memory once, and its
// rate is kept.
TEST(VramPasses, TheHostProbeOfAScaledMachineIsOneShortFill) {
  PassCard c;
  ResidencyScreen screen;
  MetricMap metrics;
  ASSERT_TRUE(runOpeningScreen(c.dev, screen, metrics));
  EXPECT_EQ(c.card.machine.card(0).countKernelRun("fillKernel") - 1, 2u + 1u);
  // The last fill timed is the probe's.
  uint64_t walked = 0;
  ASSERT_EQ(c.card.rt->memcpy(&walked, c.dev.walk.get(), sizeof walked, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(walked - (c.dev.epoch << 40), uint64_t{8} << 20);
  test::expectMeasuredRate(screen.host_fill_rate / 1e9, kHostFillGbps);
  EXPECT_TRUE(metrics.count(metricName(metric::vram_residency_host_fill_gbps_best_of)));
}

}  // namespace
}  // namespace xk::vram_passes_test
