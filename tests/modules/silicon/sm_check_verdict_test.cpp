#include "modules/silicon/sm_check_verdict.h"

#include <gtest/gtest.h>

namespace xk::sm_check_verdict_test {
namespace {

SmCheckCounts countsOf(std::vector<uint32_t> exec, std::vector<uint32_t> fail, std::vector<uint32_t> round_fail,
                       uint32_t low = 0xFFFFFFFFu, uint32_t high = 0) {
  SmCheckCounts c;
  c.exec = std::move(exec);
  c.fail = std::move(fail);
  c.round_fail = std::move(round_fail);
  c.wrong_low = low;
  c.wrong_high = high;
  return c;
}

TEST(SummarizeSmCheck, CountsReachedAndFailingSlotsAndTellsAHostThatDisagreesWithTheWholeCard) {
  struct Case {
    const char* name;
    SmCheckCounts counts;
    uint32_t reached, failed;
    uint64_t threads;
    std::vector<std::pair<int32_t, uint64_t>> units;
    bool reference_off;
  };
  const Case cases[] = {
      {"healthy", countsOf({2, 2, 2}, {0, 0, 0}, {0, 0, 0}), 3, 0, 0, {}, false},
      {"one slot unreached", countsOf({3, 0, 3}, {0, 0, 0}, {0, 0, 0}), 2, 0, 0, {}, false},
      {"exact and rounding failures add up per slot", countsOf({2, 2, 2}, {0, 3, 1}, {0, 2, 0}, 5, 9), 3, 2, 6,
       {{1, 5}, {2, 1}}, false},
      // Every thread wrong in the rounding chain alone, on one word: the host is the odd one out.
      {"reference off", countsOf({1, 1}, {0, 0}, {4, 4}, 0xBF00, 0xBF00), 2, 0, 0, {}, true},
      // Some threads failed the exact checks; all others agree on one wrong rounding word.
      {"reference off beside exact failures", countsOf({1, 1}, {1, 0}, {3, 4}, 7, 7), 2, 1, 1, {{0, 1}}, true},
      {"two wrong words", countsOf({1, 1}, {0, 0}, {4, 4}, 7, 8), 2, 2, 8, {{0, 4}, {1, 4}}, false},
      {"not every thread wrong", countsOf({1, 1}, {0, 0}, {4, 3}, 7, 7), 2, 2, 7, {{0, 4}, {1, 3}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SmCheckSummary s = summarizeSmCheck(c.counts, 4);
    EXPECT_EQ(s.sms_reached, c.reached);
    EXPECT_EQ(s.sms_failed, c.failed);
    EXPECT_EQ(s.threads_failed, c.threads);
    ASSERT_EQ(s.fault_units.size(), c.units.size());
    for (size_t i = 0; i < c.units.size(); ++i) {
      EXPECT_EQ(s.fault_units[i].unit, c.units[i].first);
      EXPECT_EQ(s.fault_units[i].errors, c.units[i].second);
    }
    EXPECT_EQ(s.reference_off, c.reference_off);
  }
}

TEST(JudgeSmCoverage, AFailingSmWinsThenCoverageThenPass) {
  struct Case {
    int32_t sm_count, reached, failed;
    Status status;
    const char* failure;  // null: none
  };
  const Case cases[] = {
      {8, 8, 0, Status::Pass, nullptr},
      {8, 9, 0, Status::Pass, nullptr},
      {62, 60, 0, Status::Inconclusive,
       "the per-SM check did not cover the die: it reached 60 of 62 SMs, so the SMs it missed were not checked"},
      {62, 60, 1, Status::Fail, nullptr},
      {0, 0, 0, Status::Inconclusive,
       "the per-SM check did not cover the die: it reached 0 of 0 SMs, so the SMs it missed were not checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reached);
    const SmCoverageVerdict v = judgeSmCoverage(c.sm_count, c.reached, c.failed);
    EXPECT_EQ(v.status, c.status);
    ASSERT_EQ(v.failure.has_value(), c.failure != nullptr);
    if (c.failure) {
      EXPECT_EQ(v.failure->kind, FailureKind::cuda_error);
      EXPECT_EQ(v.failure->context, c.failure);
    }
  }
}

}  // namespace
}  // namespace xk::sm_check_verdict_test
