// The all-reduce check's operand and comparison kernels on a simulated card: what each counts.
#include "modules/transfer/allreduce_kernels.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/support/sim_nvidia_card.h"

namespace xk::allreduce_kernels_test {
namespace {

constexpr uint32_t kRank = 1;
constexpr uint32_t kCards = 2;
constexpr uint64_t kNumber = 2;

const LaunchShape kShape{{kAllReduceBlocks, 1, 1}, {kAllReduceThreads, 1, 1}, 0, nullptr};

// Each element is written, checked and counted once, whatever share of them a block and a thread
// hold: 1000 elements, fewer than the launch's threads, leave most threads none and the last blocks
// nothing; twice the launch's threads and some more give every block a share that its threads walk
// three times, the last time only in part.
class AllReduceKernels : public ::testing::TestWithParam<uint64_t> {};

TEST_P(AllReduceKernels, OperandsAndTheComparisonCountWhatTheyFind) {
  const uint64_t n = GetParam();
  test::SimNvidiaCard card;
  float* input = card.space<float>(n);
  float* answer = card.space<float>(n);
  NcclCounts* counters = card.space<NcclCounts>(1);

  ASSERT_EQ(card.rt->launch(kOperandKernel, kShape, OperandArgs{input, answer, n, kRank, kNumber, counters}), 0);
  ASSERT_EQ(card.rt->deviceSynchronize(), 0);
  std::vector<float> in = card.download(input, n);
  std::vector<float> out = card.download(answer, n);
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(in[i], operandValue(kNumber, kRank, i)) << i;
    ASSERT_EQ(out[i], kAllReduceUnwritten) << i;
  }

  // The collective's answer: the exact sums, except one element left unwritten, a zero and a NaN;
  // and one input element that no longer holds the card's operand.
  for (uint64_t i = 0; i < n; ++i) out[i] = expectedAllReduceSum(kNumber, kCards, i);
  out[3] = kAllReduceUnwritten;
  out[4] = 0.0f;
  out[5] = std::numeric_limits<float>::quiet_NaN();
  in[6] += 1.0f;
  ASSERT_EQ(card.rt->memcpy(answer, out.data(), n * sizeof(float), CopyKind::HostToDevice), 0);
  ASSERT_EQ(card.rt->memcpy(input, in.data(), n * sizeof(float), CopyKind::HostToDevice), 0);

  // Two comparisons of the same buffers: the counters are running totals.
  const CompareArgs compare{input, answer, n, kRank, kCards, kNumber, counters};
  for (uint64_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(card.rt->launch(kCompareKernel, kShape, compare), 0);
    ASSERT_EQ(card.rt->deviceSynchronize(), 0);
    const NcclCounts c = card.download(counters, 1)[0];
    EXPECT_EQ(c.written, n);
    EXPECT_EQ(c.checked, pass * n);
    EXPECT_EQ(c.wrong, pass * 2);  // the zero and the NaN; the unwritten element is not wrong
    EXPECT_EQ(c.unwritten, pass * 1);
    EXPECT_EQ(c.input_changed, pass * 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, AllReduceKernels,
                         ::testing::Values(uint64_t{1000}, uint64_t{2} * kAllReduceBlocks * kAllReduceThreads + 77));

}  // namespace
}  // namespace xk::allreduce_kernels_test
