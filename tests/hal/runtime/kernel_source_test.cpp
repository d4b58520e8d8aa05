#include "hal/runtime/kernel_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "hal/runtime/probe_kernel.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/atomics_kernel.h"
#include "tests/support/block_reduce_kernel.h"
#include "tests/support/sim_nvidia_card.h"
#include "tests/support/special_floats.h"

namespace xk::kernel_source_test {
namespace {

// A body's fmaf and fma are the C library's on the operands as written, bit for bit, NaN payloads
// and signed zeros included, both with the processor's instruction and with the baseline forms
// forced.
TEST(KernelSource, BodyFmaIsTheLibrarysBitForBitEitherWay) {
  const std::vector<float> f = test::specialFloats<float>(3 * 4000, 11);
  const std::vector<double> d = test::specialFloats<double>(3 * 4000, 12);
  for (const bool baseline : {false, true}) {
    std::optional<ScopedBaselineIsa> forced;
    if (baseline) forced.emplace();
    for (size_t i = 0; i + 2 < f.size(); i += 3) {
      const uint32_t want = floatBits(libraryFmaf(f[i], f[i + 1], f[i + 2]));
      ASSERT_EQ(floatBits(fmaf(f[i], f[i + 1], f[i + 2])), want) << "fmaf #" << i / 3 << (baseline ? " baseline" : "");
      const double dw = libraryFma(d[i], d[i + 1], d[i + 2]), dg = fma(d[i], d[i + 1], d[i + 2]);
      ASSERT_EQ(std::memcmp(&dw, &dg, sizeof dw), 0) << "fma #" << i / 3 << (baseline ? " baseline" : "");
    }
  }
  // Every pair of NaN operands, each with its own payload: the payload that wins is the library's.
  const float nans[3] = {bitsFloat(0x7FC00001u), bitsFloat(0xFFC00002u), bitsFloat(0x7F800003u)};
  for (int mask = 1; mask < 8; ++mask) {
    float op[3] = {1.5f, -2.0f, 0.25f};
    for (int k = 0; k < 3; ++k)
      if (mask & (1 << k)) op[k] = nans[k];
    EXPECT_EQ(floatBits(fmaf(op[0], op[1], op[2])), floatBits(libraryFmaf(op[0], op[1], op[2]))) << "NaN operands " << mask;
  }
}

TEST(KernelSource, BodyRegistrationTakesTheSharedStructAsStaticSharedMemory) {
  EXPECT_EQ(test::kBlockReduceKernel.traits.static_shared, sizeof(test::BlockReduceShared));
  EXPECT_TRUE(test::kBlockReduceKernel.traits.barriers);
  EXPECT_EQ(kAddKernel.traits.static_shared, 0u);
  EXPECT_EQ(kAddKernel.args_size, sizeof(AddKernelArgs));
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  FuncAttributes fa;
  ASSERT_EQ(rt.funcGetAttributes(&fa, test::kBlockReduceKernel), 0);
  EXPECT_EQ(fa.shared_size_bytes, sizeof(test::BlockReduceShared));
}

// The block-reduction body runs unchanged on a simulated card: every block's float sum equals the
// same tree of additions on the host, bit for bit, and the 64-bit atomic counts every non-zero
// input once, over a grid whose last block is partly past the end.
TEST(KernelSource, BlockReductionBodyRunsOnASimulatedCard) {
  constexpr uint32_t kN = 5 * test::kBlockReduceThreads + 77;
  constexpr uint32_t kBlocks = (kN + test::kBlockReduceThreads - 1) / test::kBlockReduceThreads;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> in(kN);
  uint64_t nonzero = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    in[i] = i % 13 == 0 ? 0.0f : dist(rng);
    nonzero += in[i] != 0.0f;
  }

  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  float* d_in = test::deviceCopy(rt, in);
  float* d_sums = test::deviceCopy(rt, std::vector<float>(kBlocks, -1.0f));
  uint64_t* d_count = test::deviceCopy(rt, std::vector<uint64_t>{0});
  LaunchShape shape{{kBlocks, 1, 1}, {test::kBlockReduceThreads, 1, 1}, 0, nullptr};
  ASSERT_EQ(rt.launch(test::kBlockReduceKernel, shape, test::BlockReduceArgs{d_in, d_sums, d_count, kN}), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);

  std::vector<float> sums = test::hostCopy(rt, d_sums, kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    float tree[test::kBlockReduceThreads];
    for (uint32_t i = 0; i < test::kBlockReduceThreads; ++i) {
      uint32_t g = b * test::kBlockReduceThreads + i;
      tree[i] = g < kN ? in[g] : 0.0f;
    }
    for (uint32_t half = test::kBlockReduceThreads / 2; half > 0; half /= 2) {
      for (uint32_t i = 0; i < half; ++i) tree[i] += tree[i + half];
    }
    uint32_t want_bits, got_bits;
    std::memcpy(&want_bits, &tree[0], 4);
    std::memcpy(&got_bits, &sums[b], 4);
    EXPECT_EQ(got_bits, want_bits) << "block " << b;
  }
  EXPECT_EQ(test::hostCopy(rt, d_count, 1)[0], nonzero);
  for (void* p : {static_cast<void*>(d_in), static_cast<void*>(d_sums), static_cast<void*>(d_count)}) rt.free(p);
}

TEST(KernelSource, EveryAtomicOfTheThreadTypeWorksOn32And64BitWords) {
  constexpr uint32_t kBlocks = 6, kThreads = 96, kN = kBlocks * kThreads;
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  test::AtomicsOut init{};
  init.min32 = std::numeric_limits<int32_t>::max();
  init.min64 = std::numeric_limits<int64_t>::max();
  init.max64 = std::numeric_limits<int64_t>::min();
  init.cas_winner = 0xFFFFFFFFu;
  test::AtomicsOut* d_out = test::deviceCopy(rt, std::vector<test::AtomicsOut>{init});
  ASSERT_EQ(rt.launch(test::kAtomicsKernel, LaunchShape{{kBlocks, 1, 1}, {kThreads, 1, 1}, 0, nullptr},
                      test::AtomicsArgs{d_out}),
            0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  test::AtomicsOut got = test::hostCopy(rt, d_out, 1)[0];

  test::AtomicsOut want = init;
  for (uint64_t i = 0; i < kN; ++i) {
    int64_t v = test::atomicsValue(i);
    want.sum32 += static_cast<uint32_t>(v);
    want.min32 = std::min(want.min32, static_cast<int32_t>(v >> 16));
    want.max32 = std::max(want.max32, static_cast<uint32_t>(v));
    want.sum64 += static_cast<uint64_t>(v);
    want.or64 |= uint64_t{1} << (i % 64);
    want.min64 = std::min(want.min64, v);
    want.max64 = std::max(want.max64, v);
  }
  EXPECT_EQ(got.sum32, want.sum32);
  EXPECT_EQ(got.min32, want.min32);
  EXPECT_EQ(got.max32, want.max32);
  EXPECT_EQ(got.sum64, want.sum64);
  EXPECT_EQ(got.or64, ~uint64_t{0});
  EXPECT_EQ(got.min64, want.min64);
  EXPECT_EQ(got.max64, want.max64);
  EXPECT_LT(got.min64, 0);
  EXPECT_LT(got.cas_winner, kN);  // exactly one thread swapped; which one is the card's choice
  EXPECT_GE(got.exch64, 1u);
  EXPECT_LE(got.exch64, kN);
  EXPECT_EQ(got.fsum, 0.5f * kN);
  rt.free(d_out);
}

}  // namespace
}  // namespace xk::kernel_source_test
