// Fail-bit statistics over sampled wrong words, and the fault class they give with and without
// partition data.
#include "modules/memory/fail_bits.h"

#include <gtest/gtest.h>

namespace xk::fail_bits_test {
namespace {

std::vector<SweepTally::Value> flips(std::initializer_list<uint64_t> masks) {
  std::vector<SweepTally::Value> out;
  for (uint64_t m : masks) out.push_back({m, 0});
  return out;
}

TEST(FailBits, TwoWordsNeverMakeAStuckLane) {
  FailBitStats s = computeFailBits(flips({0xff00, 0xff00}));
  EXPECT_EQ(s.stuck_lane, -1);
  EXPECT_EQ(s.stuck_lanes, 0);
  EXPECT_EQ(s.lanes_hit, 1);
}

TEST(FailBits, FourWordsOnBit13StickLaneOne) {
  const uint64_t bit13 = uint64_t{1} << 13;
  FailBitStats s = computeFailBits(flips({bit13, bit13, bit13, bit13}));
  EXPECT_EQ(s.stuck_lane, 1);
  EXPECT_EQ(s.dominant_bit, 13);
  EXPECT_EQ(s.dq16[13], 4u);
  EXPECT_EQ(s.dq32[13], 4);
  MetricMap m;
  std::string evidence;
  writeFailBits(m, evidence, s);
  EXPECT_EQ(evidence, "fail-bits: byte lane 1 (DQ 8-15) stuck in 4/4 samples -> one chip's data byte ");
  EXPECT_EQ(m["vram_fail_stuck_byte_lane_code"].v, 1.0);
  EXPECT_EQ(m["vram_fail_byte_1"].v, 4.0);
  EXPECT_EQ(m["vram_fail_dq16_count_13"].v, 4.0);
  EXPECT_EQ(m.count("vram_fail_stuck_byte_lanes_n_count"), 0u);
}

TEST(FailBits, TwoStuckLanesAreMultiChip) {
  const uint64_t lane2 = uint64_t{1} << 16, lane5 = uint64_t{1} << 40;
  FailBitStats s = computeFailBits(flips({lane2, lane2, lane5, lane5, lane2 | lane5, lane2 | lane5, lane2 | lane5, lane2 | lane5}));
  EXPECT_EQ(s.stuck_lane, 2);
  EXPECT_EQ(s.stuck_lanes, 2);
  MetricMap m;
  std::string evidence;
  writeFailBits(m, evidence, s);
  EXPECT_EQ(m["vram_fail_stuck_byte_lanes_n_count"].v, 2.0);
  EXPECT_EQ(classifyFault(0, 0, s.stuck_lane, s.stuck_lanes).label, "multi-chip");
}

TEST(FailBits, ScatteredBelowEightFlippedBits) {
  // One bit in each of seven (then eight) lanes, one word each: no lane reaches the threshold.
  struct {
    std::vector<SweepTally::Value> values;
    const char* text;
  } cases[] = {
      {flips({1, 1ull << 8, 1ull << 16, 1ull << 24, 1ull << 32, 1ull << 40, 1ull << 48}),
       "fail-bits: scattered across 7 byte lane(s) (cell-level, dominant bit 0) "},
      {flips({1, 1ull << 8, 1ull << 16, 1ull << 24, 1ull << 32, 1ull << 40, 1ull << 48, 1ull << 56}),
       "fail-bits: 8 byte lane(s), dominant bit 0; concentrated on DQ 0 of 16 (4/8) and DQ 0 of 32 (2/8) -- one "
       "data line, not scattered cells "},
  };
  for (const auto& c : cases) {
    MetricMap m;
    std::string evidence;
    writeFailBits(m, evidence, computeFailBits(c.values));
    EXPECT_EQ(evidence, c.text);
  }
}

TEST(FaultClass, Table) {
  struct {
    int32_t partitions, bad, lane, lanes;
    int32_t code;
  } cases[] = {{8, 1, -1, 0, 1}, {8, 8, -1, 0, 3}, {2, 2, -1, 0, 2}, {0, 0, -1, 4, 3},
               {1, 1, 3, 1, 1}, {0, 0, -1, 0, 0}, {8, 3, -1, 0, 2}};
  for (const auto& c : cases) {
    const FaultClass f = classifyFault(c.partitions, c.bad, c.lane, c.lanes);
    EXPECT_EQ(f.code, c.code) << c.partitions << "/" << c.bad << "/" << c.lane << "/" << c.lanes;
    EXPECT_EQ(f.kind, f.code);
  }
  EXPECT_EQ(classifyFault(8, 1, -1, 0).label, "single-chip");
  EXPECT_EQ(classifyFault(0, 0, -1, 0).label, "unknown");
}

}  // namespace
}  // namespace xk::fail_bits_test
