#include <gtest/gtest.h>

#include "modules/silicon/sparse_module.h"

namespace xk::sparse_verdict_test {
namespace {

TEST(SparseVerdict, JudgesTheKernelCountAndTheStoredAnswer) {
  const char* kDidNotRun = "the kernel stored no word of its first answer: it did not run";
  const char* kNearlyAll = "nearly every tile on the die came back wrong";
  const char* kStore = "the stored first answer differs from the right one while every in-kernel comparison matched";
  const char* kUnconfirmed = "the sparse check found wrong words on machine code no card confirmed";
  constexpr PassportKind kConfirmed = PassportKind::confirmed, kNoRow = PassportKind::unconfirmed;
  const char* kUnfinished = "some lanes stored no word of their first answer: the check did not finish";
  const struct {
    const char* name;
    double m, lane_iterations;
    SparseComparison c;
    PassportKind passport;
    Status status;
    bool no_execution;
    const char* text;
  } cases[] = {
      {"clean", 0, 4096, {512, 0, 0, -1}, kConfirmed, Status::Pass, false, ""},
      {"clean without a passport row", 0, 4096, {512, 0, 0, -1}, kNoRow, Status::Pass, false, ""},
      {"all unwritten", 0, 4096, {512, 0, 512, -1}, kConfirmed, Status::Inconclusive, true, kDidNotRun},
      {"every lane-iteration wrong", 4096, 4096, {512, 10, 0, 3}, kConfirmed, Status::Inconclusive, true, kNearlyAll},
      {"99% of the stored words wrong", 5, 4096, {100, 99, 0, 0}, kConfirmed, Status::Inconclusive, true, kNearlyAll},
      {"stored words wrong, registers right", 0, 4096, {512, 1, 0, 7}, kConfirmed, Status::Inconclusive, false, kStore},
      {"mismatches on confirmed code", 3, 12288, {16384, 1, 0, 0}, kConfirmed, Status::Fail, false, ""},
      {"mismatches on uncovered code", 3, 12288, {16384, 1, 0, 0}, kNoRow, Status::Inconclusive, false, kUnconfirmed},
      {"unwritten words and no mismatch", 0, 4096, {512, 0, 4, -1}, kConfirmed, Status::Inconclusive, false, kUnfinished},
      // Half the lanes never stored: the lane-iterations count only the written half, and all of it
      // came back wrong.
      {"partly unwritten, the rest all wrong", 64, 128, {512, 10, 256, 0}, kConfirmed, Status::Inconclusive, true, kNearlyAll},
      {"partly unwritten, a few wrong", 3, 128, {512, 1, 256, 0}, kConfirmed, Status::Fail, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseVerdict v = judgeSparse(c.m, c.lane_iterations, c.c, c.passport);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.no_execution, c.no_execution);
    EXPECT_EQ(v.text.rfind(c.text, 0), 0u) << v.text;
    EXPECT_EQ(v.text.empty(), *c.text == '\0') << v.text;
  }
}

}  // namespace
}  // namespace xk::sparse_verdict_test
