#include "modules/transfer/allreduce_tally.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace xk::allreduce_tally_test {
namespace {

TEST(AllReduceOperands, OperandsAndSumsAreExactIntegers) {
  EXPECT_EQ(operandValue(0, 0, 0), 3226.0f);
  EXPECT_EQ(operandValue(0, 1, 0), 1084.0f);
  EXPECT_EQ(operandValue(0, 0, 1), 3941.0f);
  EXPECT_EQ(operandValue(1, 0, 0), 848.0f);
  EXPECT_EQ(operandValue(0, 2, 0), 1909.0f);
  EXPECT_EQ(operandValue(0, 3, 0), 3295.0f);
  EXPECT_EQ(expectedAllReduceSum(0, 2, 0), 4310.0f);
  EXPECT_EQ(expectedAllReduceSum(0, 4, 0), 9514.0f);
  // The comparison's sum, handed its own card's operand, is the same sum for every rank.
  for (uint32_t rank = 0; rank < 4; ++rank) {
    for (uint64_t i = 0; i < 64; ++i) {
      EXPECT_EQ(allReduceSumWith(5, 4, i, rank, operandInteger(5, rank, i)), expectedAllReduceSum(5, 4, i)) << rank;
    }
  }
  for (uint64_t i = 0; i < 4096; ++i) {
    const float v = operandValue(7, 3, i);
    EXPECT_GE(v, 1.0f);
    EXPECT_LE(v, 4096.0f);
    EXPECT_EQ(v, std::floor(v));
  }
}

NcclCounts counts(uint64_t checked, uint64_t wrong, uint64_t unwritten, uint64_t changed, uint64_t written = 0) {
  return NcclCounts{written, checked, wrong, unwritten, changed};
}

TEST(AllReduceTally, EachComparisonCountsItsOwnDifferences) {
  constexpr uint64_t n = 100;
  AllReduceTally t;
  t.addComparison(counts(100, 0, 0, 0), n, 0, true);
  t.addComparison(counts(200, 2, 3, 0), n, 1, true);  // unwritten elements hide the wrong ones
  t.addComparison(counts(300, 4, 3, 1), n, 2, true);
  t.addComparison(counts(400, 4, 3, 1), n, 3, true);
  EXPECT_EQ(t.compared, 4);
  EXPECT_EQ(t.unwritten, 3u);
  EXPECT_EQ(t.unwritten_iterations, 1);
  EXPECT_EQ(t.first_unwritten, 1);
  EXPECT_EQ(t.wrong, 2u);
  EXPECT_EQ(t.wrong_iterations, 1);
  EXPECT_EQ(t.first_wrong, 2);
  EXPECT_EQ(t.input_changed, 1u);
  EXPECT_EQ(t.first_input_changed, 2);
  EXPECT_EQ(t.note, "");
  EXPECT_EQ(classifyTally(t), TallyClass::mismatch);
}

TEST(AllReduceTally, ComparisonsThatCannotBeTrustedLeaveANoteInstead) {
  struct Case {
    const char* name;
    NcclCounts totals;
    bool all_written;
    int64_t compared;
    const char* note;
  };
  const Case cases[] = {
      {"a short read", counts(99, 0, 0, 0), true, 0,
       "the comparison of all-reduce 4 read 99 of 100 elements (0 wrong, 0 unwritten, 0 input changed)"},
      {"more unwritten than can be", counts(100, 60, 50, 0), true, 0,
       "the comparison of all-reduce 4 read 100 of 100 elements (60 wrong, 50 unwritten, 0 input changed)"},
      {"wrong sums on operands not all written", counts(100, 2, 0, 0), false, 0,
       "all-reduce 4 ran on operands not every card was counted to have written, so neither its sum nor its input "
       "is known (2 elements differ from the expected sum, 0 from the operand)"},
      {"a changed input beside unwritten answers", counts(100, 0, 5, 1), false, 0,
       "all-reduce 4 ran on operands not every card was counted to have written, so its input is not known (1 "
       "elements differ from the operand); its answer was not all delivered"},
      {"unwritten answers count even so", counts(100, 0, 5, 0), false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllReduceTally t;
    t.addComparison(c.totals, 100, 4, c.all_written);
    EXPECT_EQ(t.compared, c.compared);
    EXPECT_EQ(t.note, c.note);
    EXPECT_EQ(t.last.checked, c.totals.checked);
  }
}

TEST(AllReduceTally, VerdictsAndTheirTexts) {
  AllReduceTally clean;
  clean.compared = 20;
  EXPECT_EQ(judgeAllReduceCard(clean, Status::Pass).status, Status::Pass);
  const AllReduceVerdict warn = judgeAllReduceCard(clean, Status::Warning);
  EXPECT_EQ(warn.status, Status::Warning);
  EXPECT_EQ(warn.evidence, "");
  EXPECT_EQ(warn.failure_text, "");

  AllReduceTally none;
  const AllReduceVerdict not_compared = judgeAllReduceCard(none, Status::Pass);
  EXPECT_EQ(not_compared.status, Status::Inconclusive);
  EXPECT_EQ(not_compared.evidence, "all-reduce ran, but its answer was not compared on this device");
  EXPECT_EQ(not_compared.failure_text, "the all-reduce's answer was not compared on this card: no all-reduce ran");

  AllReduceTally lost = clean;
  lost.unwritten = 3;
  lost.unwritten_iterations = 1;
  lost.first_unwritten = 6;
  const AllReduceVerdict undelivered = judgeAllReduceCard(lost, Status::Pass);
  EXPECT_EQ(undelivered.status, Status::Inconclusive);
  EXPECT_EQ(undelivered.evidence, "all-reduce reported success, but part of its answer never reached this device");
  EXPECT_EQ(undelivered.failure_text,
            "the all-reduce reported success and left 3 elements of this card's answer unwritten, in 1 of 20 compared "
            "all-reduces, first in all-reduce 6");

  AllReduceTally bad = lost;
  bad.wrong = 2;
  bad.wrong_iterations = 1;
  bad.first_wrong = 4;
  bad.note = "comparison of all-reduce 9: unspecified launch failure";
  const AllReduceVerdict fail = judgeAllReduceCard(bad, Status::Pass);
  EXPECT_EQ(fail.status, Status::Fail);
  EXPECT_EQ(fail.failure_text, "");
  EXPECT_EQ(fail.evidence,
            "2 elements of this card's answer differed from the exact sum, in 1 of 20 compared all-reduces, first in "
            "all-reduce 4 -- a card, a link between the cards or the collective library, the sum does not say which; "
            "not every all-reduce was compared: comparison of all-reduce 9: unspecified launch failure; the all-reduce "
            "reported success and left 3 elements of this card's answer unwritten, in 1 of 20 compared all-reduces, "
            "first in all-reduce 6");
  AllReduceTally changed = clean;
  changed.input_changed = 1;
  changed.input_changed_iterations = 1;
  changed.first_input_changed = 0;
  EXPECT_EQ(mismatchText(changed),
            "1 elements of this card's input changed under the all-reduce, which writes none of it, in 1 of 20 "
            "compared all-reduces, first in all-reduce 0 -- this card, a peer writing where it should not, or the "
            "collective library");
}

TEST(AllReduceTally, ACallFailureNamesTheCardsWhoseCallsFailed) {
  const std::vector<int32_t> gpus = {0, 1, 2};
  EXPECT_EQ(callFailureText("P: ", "", {"own", "", ""}, gpus, 0), "P: own");
  EXPECT_EQ(callFailureText("P: ", "group", {"", "", ""}, gpus, 2), "P: group");
  EXPECT_EQ(callFailureText("P: ", "", {"x", "", ""}, gpus, 2), "P: a call failed on GPU 0");
  EXPECT_EQ(callFailureText("P: ", "", {"x", "y", ""}, gpus, 2), "P: a call failed on GPU 0, GPU 1");
  EXPECT_EQ(callFailureText("P: ", "", {"", "", ""}, gpus, 2), "P: no call reported its status");
  std::string slot;
  keepFirstError(slot, "first");
  keepFirstError(slot, "second");
  EXPECT_EQ(slot, "first");
}

}  // namespace
}  // namespace xk::allreduce_tally_test
