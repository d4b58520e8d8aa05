#include "hal/runtime/lane_thread.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "hal/runtime/kernel_source.h"
#include "hal/sim/sim_kernel_runner.h"

namespace xk {
namespace {

struct ScaleArgs {
  const float* in;
  float* out;
  uint32_t n;
  bool store_first;  // writes before it leaves: the lanes may not part there
};

// out[i] = fma(in[i], 2, 1) for i < n; with store_first, a write to out[i] before the test.
template <class Thread>
void scaleBody(Thread& t, const ScaleArgs& g) {
  const auto i = t.blockIdx.x * t.blockDim.x + t.threadIdx.x;
  if (g.store_first) t.store(g.out, i, LaneValue<Thread, float>(-1.0f));
  if (t.exitIf(i >= g.n)) return;
  t.store(g.out, i, fmaf(t.load(g.in, i), 2.0f, LaneValue<Thread, float>(1.0f)));
}
const KernelInfo kScale = withLanes<ScaleArgs, &scaleBody<LaneThread>>(
    makeBodyKernel<ScaleArgs, NoShared, &scaleBody<KernelThread>>("laneScale", nullptr));

std::string runScale(uint32_t blocks, uint32_t threads, ScaleArgs args) {
  SimClock clock;
  SimKernelTarget target;
  target.clock = &clock;
  std::string what;
  if (!runKernelGrid(kScale, LaunchShape{{blocks, 1, 1}, {threads, 1, 1}, 0, nullptr}, &args, target, &what))
    return what;
  return "";
}

// Rows whose lanes all stay, rows whose lanes part at the test (run one by one), and a block whose
// width is no multiple of sixteen: each thread writes its own element and no other.
TEST(LaneThread, LanesThatPartAtTheTestRunOneByOne) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "this processor has no AVX2 and FMA: the lane form never runs";
  struct Case {
    uint32_t blocks, threads, n;
  };
  for (const Case c : {Case{4, 32, 128}, Case{4, 32, 77}, Case{3, 24, 50}, Case{2, 16, 3}}) {
    const size_t total = size_t{c.blocks} * c.threads;
    std::vector<float> in(total), out(total, 7.0f);
    for (size_t i = 0; i < total; ++i) in[i] = static_cast<float>(i) * 0.5f;
    ASSERT_EQ(runScale(c.blocks, c.threads, ScaleArgs{in.data(), out.data(), c.n, false}), "");
    for (size_t i = 0; i < total; ++i)
      EXPECT_EQ(out[i], i < c.n ? in[i] * 2.0f + 1.0f : 7.0f) << "n " << c.n << " element " << i;
  }
}

// Lanes that would part after a write fail the launch: the threads could not be run again one by
// one without writing twice.
TEST(LaneThread, LanesThatPartAfterAStoreFailTheLaunch) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "this processor has no AVX2 and FMA: the lane form never runs";
  std::vector<float> in(32, 1.0f), out(32, 0.0f);
  EXPECT_EQ(runScale(2, 16, ScaleArgs{in.data(), out.data(), 20, true}),
            "the lanes of a body's lane form part after it stored");
  // Lanes that agree may write first.
  EXPECT_EQ(runScale(2, 16, ScaleArgs{in.data(), out.data(), 32, true}), "");
  EXPECT_EQ(out[31], 3.0f);
}

// A lane index whose lanes come round past the type's top is no run of neighbours.
TEST(LaneThread, AnIndexThatComesRoundIsMarked) {
  const LaneIndex<uint32_t> low{std::numeric_limits<uint32_t>::max() - 20, false};
  EXPECT_FALSE((low + 5u).wraps);
  EXPECT_TRUE((low + 6u).wraps);
  EXPECT_FALSE((low + size_t{6}).wraps);  // in 64 bits it does not
  EXPECT_EQ(((low + 6u) >= 5u).bits, 0x7FFFu);  // lane 14 is the top, lane 15 comes round to 0
}

}  // namespace
}  // namespace xk
