// Throughput of the simulated card's warp path: a warp reduction by shuffles, and a 64 x 64 s8
// product on the m16n8k32 matrix instruction (one warp per 16 x 8 tile).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hal/sim/sim_kernel_runner.h"

namespace {

using namespace xk;

struct ReduceArgs {
  uint32_t* data;
};
void warpReduceTwin(KernelThread& t, const ReduceArgs& a) {
  uint32_t v = a.data[t.globalX()];
  for (int offset = 16; offset > 0; offset /= 2) v += t.shfl_xor(0xFFFFFFFFu, v, offset);
  if (t.threadRank() % 32 == 0) a.data[t.globalX()] = t.ballot(0xFFFFFFFFu, v & 1) ^ v;
}
const KernelInfo kWarpReduce =
    makeKernel<ReduceArgs, warpReduceTwin>("benchWarpReduce", nullptr, KernelTraits{true, 0, 16 << 10});

struct GemmArgs {
  const int8_t* a;
  const int8_t* bt;
  int32_t* c;
  uint32_t n;
};
void immaTwin(KernelThread& t, const GemmArgs& x) {
  const uint64_t warp = (t.blockRank() * t.blockDim.x + t.threadRank()) / 32;
  const uint32_t lane = t.threadRank() % 32, g = lane >> 2, q = lane & 3;
  const uint32_t tm = static_cast<uint32_t>(warp / (x.n / 8)), tn = static_cast<uint32_t>(warp % (x.n / 8));
  int32_t acc[4] = {0, 0, 0, 0};
  for (uint32_t k0 = 0; k0 < x.n; k0 += 32) {
    uint32_t a[4], b[2];
    for (uint32_t r = 0; r < 4; ++r) {
      std::memcpy(&a[r], x.a + (tm * 16 + g + (r & 1) * 8) * x.n + k0 + (r >> 1) * 16 + q * 4, 4);
    }
    for (uint32_t r = 0; r < 2; ++r) std::memcpy(&b[r], x.bt + (tn * 8 + g) * x.n + k0 + r * 16 + q * 4, 4);
    t.mma_m16n8k32_s8(acc, a, b, acc);
  }
  for (uint32_t i = 0; i < 4; ++i) x.c[(tm * 16 + g + (i >= 2 ? 8 : 0)) * x.n + tn * 8 + q * 2 + (i & 1)] = acc[i];
}
const KernelInfo kImma = makeKernel<GemmArgs, immaTwin>("benchImma", nullptr, KernelTraits{true, 0, 16 << 10});

void BM_SimWarpShuffleReduce(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> data(size_t{blocks} * 256, 3);
  SimClock clock;
  SimKernelTarget target;
  target.sm_count = 16;
  target.clock_khz = 1000000;
  target.clock = &clock;
  target.cc = 86;
  LaunchShape shape{{blocks, 1, 1}, {256, 1, 1}, 0, nullptr};
  ReduceArgs args{data.data()};
  for (auto _ : state) {
    std::string what;
    benchmark::DoNotOptimize(runKernelGrid(kWarpReduce, shape, &args, target, &what));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * blocks * 256);
}
BENCHMARK(BM_SimWarpShuffleReduce)->Arg(16)->Arg(128);

void BM_SimImmaM16n8k32Gemm64(benchmark::State& state) {
  const uint32_t n = 64;
  std::vector<int8_t> a(n * n, 3), bt(n * n, -5);
  std::vector<int32_t> c(n * n);
  SimClock clock;
  SimKernelTarget target;
  target.sm_count = 16;
  target.clock_khz = 1000000;
  target.clock = &clock;
  target.cc = 86;
  const uint32_t warps = (n / 16) * (n / 8);
  LaunchShape shape{{warps / 4, 1, 1}, {128, 1, 1}, 0, nullptr};
  GemmArgs args{a.data(), bt.data(), c.data(), n};
  for (auto _ : state) {
    std::string what;
    benchmark::DoNotOptimize(runKernelGrid(kImma, shape, &args, target, &what));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n * n * n);  // multiply-adds
}
BENCHMARK(BM_SimImmaM16n8k32Gemm64);

}  // namespace
