// The localiser's calibration and grouping over a scripted probe, its notes, and the range
// profiler's path on this computer (its libraries present, no driver).
#include "modules/memory/vram_localizer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/support/build_paths.h"

namespace xk::vram_localizer_test {
namespace {

// A probe over 8 partitions where offset o lies in partition part(o); `calibration` overrides the
// one-address reading.
ProbeMeasure partitionsProbe(std::function<int(uint64_t)> part, std::vector<std::pair<uint64_t, uint64_t>>* pairs,
                             std::optional<ProbeReading> calibration = std::nullopt) {
  return [=](uint64_t a, uint64_t b, int32_t n) -> Result<ProbeReading> {
    if (a == b && calibration) return *calibration;
    if (a != b && pairs) pairs->push_back({a, b});
    std::map<int, double> bytes;
    bytes[part(a)] += n;
    bytes[part(b)] += n;
    ProbeReading r;
    for (auto& [p, v] : bytes) {
      r.sum += v;
      r.max = std::max(r.max, v);
    }
    r.avg = r.sum / 8;
    return r;
  };
}

TEST(VramLocalizer, ThreeOffsetsInTwoPartitions) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  VramLocalization out;
  ASSERT_TRUE(localizeWith(partitionsProbe([](uint64_t o) { return o < 100 ? 0 : 1; }, &pairs), 1000, {150, 10, 20, 10}, out));
  EXPECT_TRUE(out.available);
  EXPECT_EQ(out.partitions, 8);
  EXPECT_EQ(out.concentration_pct, 100);
  EXPECT_EQ(out.sample, 3);
  ASSERT_EQ(out.bad_partitions.size(), 2u);
  EXPECT_EQ(out.bad_partitions[0].bad, 2u);
  EXPECT_EQ(out.bad_partitions[1].bad, 1u);
  // The first offset is never paired; 20 joins 10's class, 150 is tried against it and founds its own.
  EXPECT_EQ(pairs, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 20}, {10, 150}}));
}

TEST(VramLocalizer, OnlyTheSixteenSmallestOffsetsAreProbed) {
  std::vector<uint64_t> offsets;
  for (uint64_t i = 20; i > 0; --i) offsets.push_back(i);
  VramLocalization out;
  ASSERT_TRUE(localizeWith(partitionsProbe([](uint64_t) { return 0; }, nullptr), 1000, offsets, out));
  EXPECT_EQ(out.sample, 16);
  ASSERT_EQ(out.bad_partitions.size(), 1u);
  EXPECT_EQ(out.bad_partitions[0].bad, 16u);
}

TEST(VramLocalizer, ALowConcentrationNamesNoPartition) {
  VramLocalization out;
  ASSERT_TRUE(localizeWith(partitionsProbe([](uint64_t) { return 0; }, nullptr, ProbeReading{100, 79, 12.5}), 1000,
                           {5}, out));
  EXPECT_TRUE(out.available);
  EXPECT_EQ(out.concentration_pct, 79);
  EXPECT_EQ(out.partitions, 8);
  EXPECT_EQ(out.note, "one-address concentration too low to attribute partitions reliably");
  EXPECT_TRUE(out.bad_partitions.empty());
}

TEST(VramLocalizer, APairAtExactlyTheJoinRatioStaysApart) {
  ProbeMeasure measure = [](uint64_t a, uint64_t b, int32_t) -> Result<ProbeReading> {
    if (a == b) return ProbeReading{100, 100, 12.5};
    return ProbeReading{100, 72, 12.5};
  };
  VramLocalization out;
  ASSERT_TRUE(localizeWith(measure, 1000, {1, 2}, out));
  EXPECT_EQ(out.bad_partitions.size(), 2u);
}

TEST(VramLocalizer, AnOffsetPastTheChunk) {
  VramLocalization out;
  Result<Unit> r = localizeWith(partitionsProbe([](uint64_t) { return 0; }, nullptr), 1000, {1000}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "bad offset index out of buffer range");
}

TEST(VramLocalizer, CounterPermissionNotes) {
  for (const char* e : {"ERR_NVGPUCTRPERM", "cuptiProfilerBeginSession(&bs): insufficient privileges",
                        "permission denied"}) {
    EXPECT_EQ(localizerNote(e).rfind("GPU performance counters are disabled -- enable them (", 0), 0u) << e;
  }
  EXPECT_EQ(localizerNote("cuInit(0): cu error"), "cuInit(0): cu error");
}

TEST(VramLocalizer, NoOffsetsLoadNothing) {
  std::unique_ptr<IVramLocalizer> loc = makeVramLocalizer(cudaGpuRuntime());
  uint64_t word = 0;
  for (const VramLocalization& out :
       {loc->localize(0, &word, 1, {}), loc->localize(0, nullptr, 1, {0}), loc->localize(0, &word, 0, {0})}) {
    EXPECT_FALSE(out.available);
    EXPECT_EQ(out.note, "no bad offsets to localize");
  }
}

// This computer has the toolkit's profiler libraries and no driver: the first driver call fails.
TEST(VramLocalizer, TheRangeProfilerWithoutADriver) {
  if (test::libraryUnderAddressSanitizer()) {
    GTEST_SKIP() << "the vendor's profiler and driver libraries start threads that stop the leak checker at exit";
  }
  if (!loadProfilerLibraries()) GTEST_SKIP() << "no CUDA toolkit profiler libraries here";
  uint64_t word = 0;
  VramLocalization out = makeVramLocalizer(cudaGpuRuntime())->localize(0, &word, 1, {0});
  EXPECT_FALSE(out.available);
  EXPECT_EQ(out.note.rfind("cuInit(0): ", 0), 0u) << out.note;
}

}  // namespace
}  // namespace xk::vram_localizer_test
