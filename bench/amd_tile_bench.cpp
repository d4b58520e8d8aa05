// Throughput of the AMD GEMM backend's tile kernels on the simulated card: a 64 x 64 FP16 product
// through the WMMA kernel on a gfx11 card (32-lane wavefronts) and through the MFMA kernel on a
// gfx90a card (64-lane wavefronts).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/sim_bench_target.h"
#include "hal/sim/sim_kernel_runner.h"
#include "modules/compute/amd_gemm_kernels.h"

namespace {

using namespace xk;

template <class Instr>
void tileGemm64(benchmark::State& state, const char* gfx) {
  const int n = 64;
  std::vector<uint16_t> a(size_t{n} * n, 0x3C00), b(size_t{n} * n, 0xC000);  // 1 and -2
  std::vector<float> c(size_t{n} * n);
  SimClock clock;
  SimKernelTarget target = bench::benchTarget(clock);
  target.amd = SimAmdMatrixUnit{gfx, false};
  target.wave_lanes = simWaveLanes(gfx);
  const LaunchShape shape = amd_mma::tileShape(n, Instr::kTilesPerBlock);
  const amd_mma::TileArgs<Instr> args{a.data(), b.data(), c.data(), n};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(amd_mma::tileKernel<Instr>(), shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      return;
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n * n * n);  // multiply-adds
}

void BM_SimWmma11F16TileGemm64(benchmark::State& state) { tileGemm64<amd_mma::Wmma11F16>(state, "gfx1100"); }
BENCHMARK(BM_SimWmma11F16TileGemm64);

void BM_SimMfmaF16TileGemm64(benchmark::State& state) { tileGemm64<amd_mma::MfmaF16>(state, "gfx90a"); }
BENCHMARK(BM_SimMfmaF16TileGemm64);

}  // namespace
