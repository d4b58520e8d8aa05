// Throughput of the simulated card's warp path: a warp reduction by shuffles, a 64 x 64 s8
// product on the m16n8k32 matrix instruction (one warp per 16 x 8 tile), and the gemm step's own
// matrix kernels and the exact FP16 check's in their launch shape, in their warp form and lane by
// lane, where the lanes' fibers meeting at each instruction cost as much as the instruction.
#include <benchmark/benchmark.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "bench/sim_tile_gemm.h"
#include "hal/sim/sim_kernel_runner.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/gemm_kernels.h"

namespace {

using namespace xk;

struct ReduceArgs {
  uint32_t* data;
};
void warpReduceTwin(KernelThread& t, const ReduceArgs& a) {
  uint32_t v = a.data[t.globalX()];
  for (int offset = 16; offset > 0; offset /= 2) v += t.shfl_xor(0xFFFFFFFFu, v, offset);
  // Every lane of the full mask takes part in the ballot; lane 0 writes the warp's answer.
  const uint32_t odd = t.ballot(0xFFFFFFFFu, v & 1);
  if (t.threadRank() % 32 == 0) a.data[t.globalX()] = odd ^ v;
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
    if (!runKernelGrid(kWarpReduce, shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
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

// The gemm step's kernels at n = 256 on a card of compute capability 8.6 (one warp per 16 x 8
// tile, four to a block), counting matrix instructions. The operands are small finite words of
// the kernel's format.
template <typename Args>
void runStepKernel(benchmark::State& state, const KernelInfo& kernel, int k_step, uint32_t word) {
  constexpr int n = 256;
  using In = std::remove_const_t<std::remove_pointer_t<decltype(Args::a)>>;
  using Out = std::remove_pointer_t<decltype(Args::c)>;
  std::vector<In> a(size_t{n} * n), b(size_t{n} * n);
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t w = word ^ (static_cast<uint32_t>(i) * 0x9E3779B9u >> 29);
    std::memcpy(&a[i], &w, sizeof(In));
    std::memcpy(&b[i], &w, sizeof(In));
  }
  std::vector<Out> c(size_t{n} * n);
  Args args{a.data(), b.data(), c.data(), n};
  SimClock clock;
  const SimKernelTarget target = bench::tileTarget(clock);
  const LaunchShape shape = warpTilesShape(n, 16);
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kernel, shape, &args, target, &what)) state.SkipWithError(what.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (n / 16) * (n / 8) * (n / k_step));
}
// Each in its warp form (a warp's 32 lanes at once) and, beside it, lane by lane as fibers.
KernelInfo laneByLane(const KernelInfo& kernel) {
  KernelInfo k = kernel;
  k.warp_twin = nullptr;
  return k;
}
void BM_SimStepMmaK16Half(benchmark::State& state) { runStepKernel<Half16GemmArgs>(state, kMmaK16Half, 16, 0x3C00u); }
void BM_SimStepMmaTf32K8(benchmark::State& state) { runStepKernel<Tf32GemmArgs>(state, kMmaTf32K8, 8, 0x3F800000u); }
void BM_SimStepExactS8K32(benchmark::State& state) { runStepKernel<IntGemmArgs>(state, kExactS8K32, 32, 0x03u); }
void BM_SimStepMmaK16HalfLaneByLane(benchmark::State& state) {
  runStepKernel<Half16GemmArgs>(state, laneByLane(kMmaK16Half), 16, 0x3C00u);
}
void BM_SimStepMmaTf32K8LaneByLane(benchmark::State& state) {
  runStepKernel<Tf32GemmArgs>(state, laneByLane(kMmaTf32K8), 8, 0x3F800000u);
}
void BM_SimStepExactS8K32LaneByLane(benchmark::State& state) {
  runStepKernel<IntGemmArgs>(state, laneByLane(kExactS8K32), 32, 0x03u);
}
// The exact FP16 check's kernel in its launch shape at n = 256 (it runs at 1024), counting matrix
// instructions.
void runFp16Exact(benchmark::State& state, const KernelInfo& kernel) {
  constexpr int n = 256;
  std::vector<uint32_t> a(size_t{n} * n / 2), bt(size_t{n} * n / 2);
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t w = 0x3C003C00u ^ (static_cast<uint32_t>(i) * 0x9E3779B9u >> 29);
    a[i] = w;
    bt[i] = w ^ 0x00010001u;
  }
  std::vector<float> c(size_t{n} * n);
  Fp16MmaArgs args{a.data(), bt.data(), c.data(), n};
  SimClock clock;
  const SimKernelTarget target = bench::tileTarget(clock);
  const LaunchShape shape = fp16MmaShape(n, nullptr);
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kernel, shape, &args, target, &what)) state.SkipWithError(what.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (n / 16) * (n / 8) * (n / 16));
}
void BM_SimStepFp16ExactMma(benchmark::State& state) { runFp16Exact(state, kFp16ExactMma); }
void BM_SimStepFp16ExactMmaLaneByLane(benchmark::State& state) { runFp16Exact(state, laneByLane(kFp16ExactMma)); }
BENCHMARK(BM_SimStepFp16ExactMma)->UseRealTime();
BENCHMARK(BM_SimStepFp16ExactMmaLaneByLane)->UseRealTime();
BENCHMARK(BM_SimStepMmaK16Half)->UseRealTime();
BENCHMARK(BM_SimStepMmaTf32K8)->UseRealTime();
BENCHMARK(BM_SimStepExactS8K32)->UseRealTime();
BENCHMARK(BM_SimStepMmaK16HalfLaneByLane)->UseRealTime();
BENCHMARK(BM_SimStepMmaTf32K8LaneByLane)->UseRealTime();
BENCHMARK(BM_SimStepExactS8K32LaneByLane)->UseRealTime();

}  // namespace
