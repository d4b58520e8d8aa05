// One fill-and-verify pass of the VRAM sweep's "random" pattern over 256 MiB of a simulated card,
// beside a single-thread memcpy of the same bytes: the pass must move its bytes at least as fast.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/memory/vram_passes.h"

namespace {

using namespace xk;

constexpr uint64_t kPassBytes = uint64_t{256} << 20;

void BM_VramRandomPass(benchmark::State& state) {
  SimMachineSpec spec;
  spec.clock_scale = 1000;
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.vram_bytes = uint64_t{1} << 30;
  spec.cards = {card};
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  rt.setDevice(0);
  VramSweepDevice dev(rt);
  if (dev.mismatch_count.allocate(1) || dev.bad_words.allocate(kBadCapture) || dev.walk.allocate(2) ||
      dev.claim.add(kPassBytes, kPassBytes) != kPassBytes) {
    state.SkipWithError("simulated card setup failed");
    return;
  }
  const VramPattern random = vramPatterns()[7];
  for (auto _ : state) {
    Result<uint64_t> count = runPatternPass(dev, random);
    if (!count || *count != 0) state.SkipWithError("the pass did not come out clean");
  }
  // A fill writes the bytes once, a verify reads them once.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kPassBytes));
}
BENCHMARK(BM_VramRandomPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleThreadMemcpy(benchmark::State& state) {
  std::vector<char> from(kPassBytes, 1), to(kPassBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kPassBytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPassBytes));
}
BENCHMARK(BM_SingleThreadMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
