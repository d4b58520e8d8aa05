#include "hal/runtime/lane_thread.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "hal/runtime/kernel_source.h"
#include "hal/sim/sim_kernel_runner.h"

namespace xk::lane_thread_test {
namespace {

struct ScaleArgs {
  const float* in;
  float* out;
  uint32_t n;
  bool store_first;  // writes before it leaves: the lanes may not part there
};

// out[i] = fma(in[i], 2, 1) for i < n, i counting the threads of block after block, row after row;
// with store_first, a write to out[i] before the test.
template <class Thread>
void scaleBody(Thread& t, const ScaleArgs& g) {
  const auto i = (t.blockIdx.x * t.blockDim.y + t.threadIdx.y) * t.blockDim.x + t.threadIdx.x;
  if (g.store_first) t.store(g.out, i, LaneValue<Thread, float>(-1.0f));
  if (t.exitIf(i >= g.n)) return;
  t.store(g.out, i, fmaf(t.load(g.in, i), 2.0f, LaneValue<Thread, float>(1.0f)));
}
const KernelInfo kScale = withLanes<ScaleArgs, 2, &scaleBody<LaneThread<2>>>(
    makeBodyKernel<ScaleArgs, NoShared, &scaleBody<KernelThread>>("laneScale", nullptr));

std::string runScale(uint32_t blocks, Dim3 block, ScaleArgs args) {
  SimClock clock;
  SimKernelTarget target;
  target.clock = &clock;
  std::string what;
  if (!runKernelGrid(kScale, LaunchShape{{blocks, 1, 1}, block, 0, nullptr}, &args, target, &what)) return what;
  return "";
}

// Tiles whose lanes all stay, tiles whose lanes part at the test (run one by one), and blocks whose
// width is no multiple of sixteen or height no multiple of the tile's two rows: each thread writes
// its own element and no other.
TEST(LaneThread, LanesThatPartAtTheTestRunOneByOne) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "this processor has no AVX2 and FMA: the lane form never runs";
  struct Case {
    uint32_t blocks;
    Dim3 block;
    uint32_t n;
  };
  for (const Case c : {Case{4, {32, 2, 1}, 256}, Case{4, {32, 4, 1}, 301}, Case{3, {24, 2, 1}, 100},
                       Case{3, {16, 3, 1}, 100}, Case{2, {16, 2, 1}, 3}}) {
    const size_t total = size_t{c.blocks} * c.block.x * c.block.y;
    std::vector<float> in(total), out(total, 7.0f);
    for (size_t i = 0; i < total; ++i) in[i] = static_cast<float>(i) * 0.5f;
    ASSERT_EQ(runScale(c.blocks, c.block, ScaleArgs{in.data(), out.data(), c.n, false}), "");
    for (size_t i = 0; i < total; ++i)
      EXPECT_EQ(out[i], i < c.n ? in[i] * 2.0f + 1.0f : 7.0f) << "n " << c.n << " element " << i;
  }
}

// Lanes that would part after a write fail the launch: the threads could not be run again one by
// one without writing twice.
TEST(LaneThread, LanesThatPartAfterAStoreFailTheLaunch) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "this processor has no AVX2 and FMA: the lane form never runs";
  std::vector<float> in(64, 1.0f), out(64, 0.0f);
  EXPECT_EQ(runScale(2, {16, 2, 1}, ScaleArgs{in.data(), out.data(), 40, true}),
            "the lanes of a body's lane form part after it stored");
  // Lanes that agree may write first.
  EXPECT_EQ(runScale(2, {16, 2, 1}, ScaleArgs{in.data(), out.data(), 64, true}), "");
  EXPECT_EQ(out[63], 3.0f);
}

// A lane index whose lanes come round past the type's top is no longer what its formula says; one
// whose first lane alone came round (as the threads' own values do) still is.
TEST(LaneThread, AnIndexThatComesRoundIsMarked) {
  const LaneIndex<uint32_t, true, 1> low{std::numeric_limits<uint32_t>::max() - 20, 0, false};
  EXPECT_FALSE((low + 5u).wraps);
  EXPECT_TRUE((low + 6u).wraps);
  EXPECT_FALSE((low + size_t{6}).wraps);  // in 64 bits it does not
  EXPECT_EQ(((low + 6u) >= 5u).bits, 0x7FFFu);  // lane 14 is the top, lane 15 comes round to 0
  const LaneIndex<uint32_t, false, 2> rows{0x80000000u, 1, false};
  const auto doubled = rows * 2u + size_t{0};
  EXPECT_FALSE(doubled.wraps);
  EXPECT_EQ(doubled.lane(0, 1), size_t{2});
  EXPECT_TRUE((LaneIndex<uint32_t, false, 2>{0xFFFFFFFFu, 1, false} + 0u).wraps);
}

}  // namespace
}  // namespace xk::lane_thread_test
