// Booking the passes of a VRAM sweep: the ceiling, the read-back of captured words, sampling,
// buckets and the caps of the bounded lists.
#include "modules/memory/sweep_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::sweep_tally_test {
namespace {

// A reader answering `n` captured words at indices 10, 20, ..., each with bit 0 wrong.
BadWordReader wordsReader(size_t n, int* calls = nullptr) {
  return [n, calls]() -> Result<std::vector<BadWord>> {
    if (calls) ++*calls;
    std::vector<BadWord> out;
    for (size_t i = 0; i < n; ++i) out.push_back(BadWord{10 * (i + 1), 0x1, 0x0});
    return out;
  };
}

TEST(SweepTally, ACleanPassNeedsNoReadBack) {
  SweepTally t;
  TestConfig config;
  std::vector<std::string> phases;
  config.on_phase = [&](const std::string& p, PhaseOutcome o, const std::string& d) {
    phases.push_back(p + "/" + std::to_string(o) + "/" + d);
  };
  int calls = 0;
  bookPatternPass(t, config, "random", 0, 1000, wordsReader(16, &calls));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.credible_passes, 1);
  EXPECT_TRUE(t.pattern_bad.empty());
  EXPECT_EQ(phases, std::vector<std::string>{"random/0/"});
}

TEST(SweepTally, FortyMiscomparesSampleTheSixteenCaptured) {
  SweepTally t;
  TestConfig config;
  bookPatternPass(t, config, "0xAAAAAAAAAAAAAAAA", 40, 1000, wordsReader(16));
  EXPECT_EQ(t.credible_mismatches, 40u);
  EXPECT_EQ(t.pattern_bad["0xAAAAAAAAAAAAAAAA"], 40u);
  EXPECT_EQ(t.bad_words.size(), 16u);
  EXPECT_EQ(t.records.size(), 16u);
  EXPECT_EQ(t.evidence,
            "pattern 0xAAAAAAAAAAAAAAAA: [word 10 got 0x0000000000000001 exp 0x0000000000000000] "
            "[word 20 got 0x0000000000000001 exp 0x0000000000000000] "
            "[word 30 got 0x0000000000000001 exp 0x0000000000000000] ");
  // Word w of 1000 lands in bucket 16 w / 1000: 10..60 in 0, 70 in 1, ..., 160 in 2.
  EXPECT_EQ(t.buckets[0], 6);
  EXPECT_EQ(t.records[0].xor_, 1u);
  EXPECT_EQ(t.records[0].flipped_to_1, 1u);
  EXPECT_EQ(t.records[0].leg, "sweep");
}

TEST(SweepTally, UnbelievableCountsAreNotCounted) {
  struct {
    uint64_t count;
    uint64_t ceiling;
    size_t words_back;
  } cases[] = {{5, 1000, 4}, {1001, 1000, 16}, {~uint64_t{0}, 1000, 16}, {1, 0, 16}};
  for (const auto& c : cases) {
    SweepTally t;
    bookPatternPass(t, TestConfig{}, "random", c.count, c.ceiling, wordsReader(c.words_back));
    EXPECT_TRUE(t.not_credible) << c.count;
    EXPECT_EQ(t.mismatches, 0u);
    EXPECT_TRUE(t.bad_words.empty());
  }
}

TEST(SweepTally, AFailedReadBackStopsTheSweep) {
  SweepTally t;
  BadWordReader failing = []() -> Result<std::vector<BadWord>> { return Error{FailureKind::cuda_error, "invalid argument"}; };
  EXPECT_FALSE(readBackOffenders(t, 3, 1000, failing, ReadbackTag{"random", "march", 0}, "march"));
  ASSERT_TRUE(t.stop_error);
  EXPECT_EQ(t.stop_error->context, "reading back the offending words of 3 mismatches: invalid argument");
  EXPECT_EQ(t.stop_pattern, "random of the march");
}

TEST(SweepTally, ListsAreCappedWhileCountersGrow) {
  SweepTally t;
  for (int i = 0; i < 20; ++i) bookPatternPass(t, TestConfig{}, "address", 100, 1000, wordsReader(16));
  EXPECT_EQ(t.records.size(), 64u);
  EXPECT_EQ(t.bad_words.size(), 256u);
  EXPECT_EQ(t.bad_values.size(), 256u);
  EXPECT_EQ(t.address_samples.size(), 64u);
  EXPECT_EQ(t.mismatches, 2000u);
}

TEST(SweepTally, TheLastWordLandsInTheLastBucket) {
  SweepTally t;
  BadWordReader last = []() -> Result<std::vector<BadWord>> { return std::vector<BadWord>{BadWord{999, 1, 0}}; };
  ASSERT_TRUE(readBackOffenders(t, 1, 1000, last, ReadbackTag{"random", "sweep", 0}, "x"));
  EXPECT_EQ(t.buckets[15], 1);
  MetricMap m;
  writeBadBuckets(m, t);
  EXPECT_EQ(m["vram_bad_bucket_count_15"].v, 1.0);
  EXPECT_EQ(m["vram_bad_buckets_n_count"].v, 16.0);
  EXPECT_EQ(m.count("vram_bad_bucket_count_0"), 0u);
}

TEST(SweepTally, ProductCovers) {
  EXPECT_TRUE(productCovers(0, 0, 5));
  EXPECT_FALSE(productCovers(1, 0, 5));
  EXPECT_TRUE(productCovers(10, 2, 5));
  EXPECT_FALSE(productCovers(11, 2, 5));
  EXPECT_TRUE(productCovers(~uint64_t{0}, uint64_t{1} << 40, uint64_t{1} << 40));
}

}  // namespace
}  // namespace xk::sweep_tally_test
