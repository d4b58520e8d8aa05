// Host time of one soak heater launch on a 128-SM simulated card, beside the launch's modelled
// card time (counter "card_s"): the soak refills its heaters back to back for a window's length,
// so a launch must cost the host far less than the card time it stands for (at most 1/100).
#include <benchmark/benchmark.h>

#include "hal/sim/sim_runtime.h"
#include "modules/soak/kernels/soak_heaters.h"

namespace {

using namespace xk;

void BM_SoakHeatLaunch(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.sm_count = 128;
  SimMachineSpec spec;
  spec.clock_scale = 1e6;  // the card's time passes without the host waiting for it
  spec.cards.push_back(card);
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  rt.setDevice(0);
  void* buf = nullptr;
  rt.malloc(&buf, kHeatBufFloats * sizeof(float));
  rt.memset(buf, 0, kHeatBufFloats * sizeof(float));
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(heaterBlocksPerSm(0, false) * 128), 1, 1};
  shape.block = Dim3{256, 1, 1};
  const HeatArgs args{16, static_cast<float*>(buf), kHeatBufFloats};
  const uint64_t t0 = machine.clock().nowNs();
  for (auto _ : state) {
    rt.launch(kHeatKernel, shape, args);
    rt.deviceSynchronize();
  }
  const double card_s = static_cast<double>(machine.clock().nowNs() - t0) / 1e9;
  state.counters["card_s"] = benchmark::Counter(card_s, benchmark::Counter::kAvgIterations);
  rt.free(buf);
}

BENCHMARK(BM_SoakHeatLaunch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
