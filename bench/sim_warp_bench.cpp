// Throughput of the simulated card's warp path: a warp reduction by shuffles, and a 64 x 64 s8
// product on the m16n8k32 matrix instruction (one warp per 16 x 8 tile).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/sim_tile_gemm.h"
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

void immaStep(KernelThread& t, int32_t (&acc)[4], const uint32_t (&a)[4], const uint32_t (&b)[2]) { t.mma_m16n8k32_s8(acc, a, b, acc); }
const KernelInfo kImma = makeKernel<bench::TileGemmArgs<int8_t, int32_t>, bench::tileGemmTwin<int8_t, int32_t, immaStep>>(
    "benchImma", nullptr, KernelTraits{true, 0, 16 << 10});

void BM_SimWarpShuffleReduce(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> data(size_t{blocks} * 256, 3);
  SimClock clock;
  SimKernelTarget target = bench::tileTarget(clock);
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
  bench::runTileGemm<int8_t, int32_t>(state, kImma, {a.data(), bt.data(), c.data(), n});
}
BENCHMARK(BM_SimImmaM16n8k32Gemm64);

}  // namespace
