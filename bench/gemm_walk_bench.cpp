// One card's gemm walk at n = 256 on the simulated card, without the exact FP16 check: the AMD
// walk on a gfx1100 (WMMA tiles, vector FMA kernels) beside the NVIDIA walk on a 7.5 card. Every
// product the walk makes is computed on the host and read back in full, so this is what a gemm
// step costs a simulated machine; the AMD walk should stay within 1.5 times the NVIDIA one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "hal/sim/sim_runtime.h"
#include "modules/compute/amd_gemm_backend.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/precision_sweep.h"

namespace {

using namespace xk;

constexpr int kWalkN = 256;

void walk(benchmark::State& state, Vendor vendor, SimCardSpec card,
          Result<std::unique_ptr<IBlasBackend>> (*create)(GpuRuntime&)) {
  SimMachineSpec spec;
  spec.cards.push_back(std::move(card));
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(vendor);
  rt.setDevice(0);
  Result<std::unique_ptr<IBlasBackend>> backend = create(rt);
  if (!backend) {
    state.SkipWithError(backend.error().context.c_str());
    return;
  }
  TestConfig config;
  config.gemm_n = kWalkN;
  ExactSeed seed;
  seed.seed = 0x5eed;
  for (auto _ : state) {
    GpuModuleResult result;
    GemmSweepOutcome outcome;
    const Result<Unit> r =
        runPrecisionSweep(config, *backend.value(), rt, result, outcome, InjectSpec{}, seed, nullptr, "bench");
    if (!r) {
      state.SkipWithError(r.error().context.c_str());
      return;
    }
  }
}

Result<std::unique_ptr<IBlasBackend>> amdBackend(GpuRuntime& rt) { return createAmdGemmBackend(rt); }
Result<std::unique_ptr<IBlasBackend>> cudaBackend(GpuRuntime& rt) { return createCudaGemmBackend(rt); }

void BM_AmdGemmWalkGfx1100(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = "gfx1100";
  walk(state, Vendor::AMD, card, amdBackend);
}
BENCHMARK(BM_AmdGemmWalkGfx1100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_NvidiaGemmWalkSm75(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.cc_major = 7;
  card.cc_minor = 5;
  walk(state, Vendor::NVIDIA, card, cudaBackend);
}
BENCHMARK(BM_NvidiaGemmWalkSm75)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
