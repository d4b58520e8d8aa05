#include "core/result.h"

#include <gtest/gtest.h>

namespace xk::result_test {
namespace {

GpuModuleResult card(Status s) {
  GpuModuleResult r;
  r.status = s;
  return r;
}

TEST(WorstStatus, RollsUpBySeverity) {
  struct Case {
    std::vector<Status> cards;
    Status want;
  } cases[] = {
      {{}, Status::Inconclusive},
      {{Status::Pass, Status::Inconclusive}, Status::Inconclusive},
      {{Status::Inconclusive, Status::Warning}, Status::Warning},
      {{Status::Warning, Status::Fail, Status::Warning}, Status::Fail},
      {{Status::Pass, static_cast<Status>(9)}, Status::Pass},
  };
  for (const auto& c : cases) {
    std::vector<GpuModuleResult> per_gpu;
    for (Status s : c.cards) per_gpu.push_back(card(s));
    EXPECT_EQ(worstStatus(per_gpu), c.want);
  }
}

TEST(WorseStatus, KeepsFirstOnTies) {
  EXPECT_EQ(worseStatus(Status::Warning, Status::Inconclusive), Status::Warning);
  EXPECT_EQ(worseStatus(Status::Pass, Status::Inconclusive), Status::Inconclusive);
  EXPECT_EQ(worseStatus(Status::Warning, Status::Warning), Status::Warning);
}

TEST(Names, OutOfRangeValues) {
  EXPECT_STREQ(statusName(static_cast<Status>(7)), "Unknown");
  EXPECT_STREQ(failureKindName(static_cast<FailureKind>(42)), "unknown");
  EXPECT_STREQ(failureKindName(FailureKind::cuda_error), "cuda_error");
}

TEST(NoteHostException, FailKeepsVerdictAndAppendsEvidence) {
  GpuModuleResult r = card(Status::Fail);
  noteHostException(r, 2, "boom");
  EXPECT_EQ(r.gpu_index, 2);
  EXPECT_EQ(r.evidence, "the step then stopped on a host exception: boom");
  EXPECT_FALSE(r.failure);

  r.evidence = "3 wrong words";
  noteHostException(r, 2, "again");
  EXPECT_EQ(r.evidence, "3 wrong words  the step then stopped on a host exception: again");
}

TEST(NoteHostException, OtherStatusesRecordACrash) {
  GpuModuleResult warn = card(Status::Warning);
  noteHostException(warn, 0, "bad_alloc");
  EXPECT_EQ(warn.status, Status::Warning);
  ASSERT_TRUE(warn.failure);
  EXPECT_EQ(warn.failure->kind, FailureKind::crashed);

  GpuModuleResult pass = card(Status::Pass);
  noteHostException(pass, 0, "bad_alloc");
  EXPECT_EQ(pass.status, Status::Inconclusive);
}

TEST(ErrorText, FallsBackToFamilyAndCode) {
  EXPECT_EQ(errorText(nullptr, "cuda", -1), "cuda error -1");
  EXPECT_EQ(errorText("out of memory", "cuda", 2), "out of memory");
}

TEST(Measurement, PlainOnlyWithNothingButAValue) {
  Measurement m(3.5);
  EXPECT_TRUE(m.plain());
  m.n = 1;
  EXPECT_FALSE(m.plain());
  Measurement one_sample(1.0);
  one_sample.w = {1.0};
  EXPECT_TRUE(one_sample.plain());
}

TEST(MarkNoCredibleResult, ReplacesFailure) {
  GpuModuleResult r = card(Status::Pass);
  r.failure = Error{FailureKind::timeout, "old"};
  markNoCredibleResult(r, "the copy kernel");
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_EQ(r.failure->kind, FailureKind::driver_error);
  EXPECT_EQ(r.failure->context, "the copy kernel produced no credible result on this card");
}

}  // namespace
}  // namespace xk::result_test
