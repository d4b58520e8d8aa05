// Host time of one 60 s soak window on a 4-SM simulated card (counter "card_s": the window's card
// time). The hot verify runs in full on the host, so a window must cost the host at most 1/50 of
// the card time it stands for.
#include <benchmark/benchmark.h>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/soak/soak_loop.h"

namespace {

using namespace xk;

void BM_SoakWindow(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.sm_count = 4;
  card.cc_major = 8;
  card.cc_minor = 9;
  SimMachineSpec spec;
  spec.clock_scale = 50;
  spec.cards.push_back(card);
  SimMachine machine(spec);
  SimProcessClock process_clock(machine.clock());
  setClock(&process_clock);
  overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
  TelemetryDevices telemetry = simulatedTelemetry(machine, Vendor::NVIDIA);
  GpuContext gpu;
  gpu.telemetry = telemetry.empty() ? nullptr : telemetry[0].get();
  TestConfig window;
  window.soak_seconds = 60;
  window.selftest_iters = 64;
  window.cap_source = "any";
  const uint64_t t0 = machine.clock().nowNs();
  for (auto _ : state) benchmark::DoNotOptimize(runSoakLoop(gpu, window, nullptr, nullptr).ok());
  const double card_s = static_cast<double>(machine.clock().nowNs() - t0) / 1e9;
  state.counters["card_s"] = benchmark::Counter(card_s, benchmark::Counter::kAvgIterations);
  overrideGpuRuntime(Vendor::NVIDIA, nullptr);
  setClock(nullptr);
}

BENCHMARK(BM_SoakWindow)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
