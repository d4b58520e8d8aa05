// A square product on one of the simulated card's m16n8 matrix instructions, as the benchmarks of
// the warp and matrix paths run it: one warp per 16 x 8 tile of C, each lane packing its fragments
// of A and B (row-major A, transposed B) by the documented layouts, through the kernel runner.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/sim_bench_target.h"
#include "hal/sim/sim_kernel_runner.h"
#include "modules/compute/cuda_gemm_backend.h"

namespace xk::bench {

template <typename In, typename Acc>
struct TileGemmArgs {
  const In* a;   // row-major
  const In* bt;  // B transposed
  Acc* c;
  uint32_t n;
};

// `Mma(t, acc, a, b)` accumulates one instruction into acc; 32-bit registers hold 4 / sizeof(In)
// elements, so one instruction covers k = 8 of them per register pair.
template <typename In, typename Acc, void (*Mma)(KernelThread&, Acc (&)[4], const uint32_t (&)[4], const uint32_t (&)[2])>
void tileGemmTwin(KernelThread& t, const TileGemmArgs<In, Acc>& x) {
  constexpr uint32_t kPerWord = 4 / sizeof(In), kK = 8 * kPerWord;
  const uint64_t warp = (t.blockRank() * t.blockDim.x + t.threadRank()) / 32;
  const uint32_t lane = t.threadRank() % 32, g = lane >> 2, q = lane & 3;
  const uint32_t tm = static_cast<uint32_t>(warp / (x.n / 8)), tn = static_cast<uint32_t>(warp % (x.n / 8));
  Acc acc[4] = {0, 0, 0, 0};
  for (uint32_t k0 = 0; k0 < x.n; k0 += kK) {
    uint32_t a[4], b[2];
    for (uint32_t r = 0; r < 4; ++r) {
      std::memcpy(&a[r], x.a + (tm * 16 + g + (r & 1) * 8) * x.n + k0 + (r >> 1) * (kK / 2) + q * kPerWord, 4);
    }
    for (uint32_t r = 0; r < 2; ++r) {
      std::memcpy(&b[r], x.bt + (tn * 8 + g) * x.n + k0 + r * (kK / 2) + q * kPerWord, 4);
    }
    Mma(t, acc, a, b);
  }
  for (uint32_t i = 0; i < 4; ++i) x.c[(tm * 16 + g + (i >= 2 ? 8 : 0)) * x.n + tn * 8 + q * 2 + (i & 1)] = acc[i];
}

// The benchmarks' card with the matrix instructions of compute capability 8.6.
inline SimKernelTarget tileTarget(const SimClock& clock) {
  SimKernelTarget target = benchTarget(clock);
  target.cc = 86;
  return target;
}

// Runs `kernel` over `args` (an n x n product) on the benchmarks' card for each iteration of
// `state`, in the gemm step's warp-tile launch shape, counting multiply-adds.
template <typename In, typename Acc>
void runTileGemm(benchmark::State& state, const KernelInfo& kernel, TileGemmArgs<In, Acc> args) {
  SimClock clock;
  SimKernelTarget target = tileTarget(clock);
  const LaunchShape shape = warpTilesShape(static_cast<int>(args.n), 16);
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kernel, shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * args.n * args.n * args.n);
}

}  // namespace xk::bench
