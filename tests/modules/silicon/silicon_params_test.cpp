#include "modules/silicon/silicon_params.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "modules/silicon/latency_staircase.h"
#include "modules/silicon/silicon_kernels.h"

namespace xk::silicon_params_test {
namespace {

TEST(SiliconParams, ClockMaskFollowsTheLargestCounterReading) {
  const struct {
    uint64_t largest;
    uint64_t mask;
  } cases[] = {
      {0, 0},
      {1, 1},
      {uint64_t{1} << 40, (uint64_t{1} << 41) - 1},
      {(uint64_t{1} << 20) - 1, (uint64_t{1} << 20) - 1},  // gfx11's 20-bit counter after it wrapped
      {uint64_t{1} << 19, (uint64_t{1} << 20) - 1},
      {uint64_t{1} << 63, ~uint64_t{0}},
      {~uint64_t{0}, ~uint64_t{0}},
  };
  for (const auto& c : cases) EXPECT_EQ(clockMaskOf(c.largest), c.mask) << c.largest;
}

TEST(SiliconParams, LaunchShapeByScheme) {
  const struct {
    int32_t scheme;
    int32_t sms;
    int32_t units, blocks, threads;
  } cases[] = {
      {kUnitSchemeNvidiaSm, 3, 3, 1, 512},  // 3 / 4 is 0, raised to one block
      {kUnitSchemeNvidiaSm, 132, 132, 33, 512},
      {kUnitSchemeAmdHwId, 16, 32, 64, 256},  // two compute units per work-group processor
      {kUnitSchemeAmdGfx12, 16, 16, 32, 256},
  };
  for (const auto& c : cases) {
    SiliconParams p;
    p.unitScheme = c.scheme;
    setLaunchShape(p, c.sms);
    EXPECT_EQ(p.driverUnits, c.units) << c.scheme << "/" << c.sms;
    EXPECT_EQ(p.fmaBlocks, c.blocks) << c.scheme << "/" << c.sms;
    EXPECT_EQ(p.fmaThreads, c.threads) << c.scheme << "/" << c.sms;
  }
}

TEST(SiliconParams, HardwareIdDecodeKeepsTheFieldsThatNameAUnit) {
  // Bits 9-13 become 0-4, bit 16 becomes 5, bits 18-20 become 9-11.
  EXPECT_EQ(decodeUnitId(0x3E00u), 0x1Fu);
  EXPECT_EQ(decodeUnitId(1u << 16), 1u << 5);
  EXPECT_EQ(decodeUnitId(7u << 18), 7u << 9);
  // Wave slot (0-4), low SIMD bit (8), bit 15, 17 and the rate field (29-31) say nothing of the unit.
  EXPECT_EQ(decodeUnitId(0x1Fu | 1u << 8 | 1u << 15 | 1u << 17 | 7u << 29), 0u);
}

TEST(SiliconParams, CensusCountTable) {
  const uint32_t unit = 5u << 10 | 1u << 16;  // work-group processor 5, shader array 1
  const struct {
    const char* name;
    int32_t scheme;
    std::vector<uint32_t> ids;
    int count;
  } cases[] = {
      {"waves that never ran are not counted", kUnitSchemeNvidiaSm, {0, 1, kNoUnit, 1, kNoUnit}, 2},
      {"SM ids are counted as they are", kUnitSchemeNvidiaSm, {0x3E00, 0x3E01}, 2},
      {"two SIMDs of one compute unit are one unit", kUnitSchemeAmdHwId, {unit, unit | 1u << 8 | 3u}, 1},
      {"the two compute units of a work-group processor are two", kUnitSchemeAmdHwId, {unit, unit | 1u << 9}, 2},
      {"gfx12 ids are counted as stored", kUnitSchemeAmdGfx12, {unit, unit | 1u << 8}, 2},
      {"nothing ran", kUnitSchemeAmdHwId, {kNoUnit, kNoUnit}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countDistinctUnits(c.scheme, c.ids), c.count) << c.name;
}

// The chase visits every line of a footprint in one cycle, for a power of two and for other counts.
TEST(ChaseCycle, OneCycleThroughEveryLine) {
  for (uint32_t n : {2u, 3u, 128u, 1000u, 4097u, 131073u}) {
    std::vector<uint32_t> lines(size_t{kChaseLineWords} * n, 0xFFFFFFFFu);
    const int32_t half_bits = chaseHalfBits(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t p = chasePermute(i, n, half_bits, 0x5EED0007u);
      const uint32_t q = chasePermute((i + 1) % n, n, half_bits, 0x5EED0007u);
      lines[size_t{kChaseLineWords} * p] = kChaseLineWords * q;
    }
    std::set<uint32_t> seen;
    uint32_t p = 0;
    for (uint32_t step = 0; step < n; ++step) {
      ASSERT_TRUE(seen.insert(p).second) << n << " lines: line " << p / kChaseLineWords << " visited twice";
      p = lines[p];
    }
    EXPECT_EQ(p, 0u) << n << " lines";
    EXPECT_EQ(seen.size(), n);
  }
  EXPECT_EQ(chaseHalfBits(128), 4);
  EXPECT_EQ(chaseHalfBits(1), 1);
  EXPECT_EQ(chaseHalfBits(131073), 9);
}

TEST(FootprintGrid, FourStepsPerDoublingUpToFourTimesTheL2) {
  const std::vector<uint64_t> grid = footprintGrid(largestFootprint(0));
  ASSERT_EQ(grid.size(), 53u);
  EXPECT_EQ(grid.front(), 16384u);
  EXPECT_EQ(grid[1], 19456u);  // 2^14.25 = 19483.9, down to a multiple of 128
  EXPECT_EQ(grid[8], 65536u);  // eight steps make a factor of four
  EXPECT_EQ(grid.back(), 134217728u);
  for (uint64_t bytes : grid) EXPECT_EQ(bytes % 128, 0u);

  EXPECT_EQ(largestFootprint(-1), 134217728u);
  EXPECT_EQ(largestFootprint(72 << 20), uint64_t{288} << 20);
  EXPECT_EQ(largestFootprint(200 << 20), 536870912u);
  EXPECT_EQ(footprintGrid(536870912).back(), 536870912u);
}

}  // namespace
}  // namespace xk::silicon_params_test
