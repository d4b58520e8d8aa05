// Host time of one 60 s soak window on a 4-SM simulated card (counter "card_s": the window's card
// time). The hot verify runs in full on the host, so a window must cost the host at most 1/50 of
// the card time it stands for. The same for a 60 s hot leg of an AMD card heated by the program's
// own kernels at 25 times real time, whose launches are short and many: its host time is mostly
// the hand-overs between the launching thread and the card's.
#include <benchmark/benchmark.h>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/soak/amd_soak_heater.h"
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

void BM_AmdSoakHotLeg(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = "gfx1102";
  card.sm_count = 4;
  card.vram_bytes = uint64_t{1} << 30;
  card.tensor_tflops = 20;
  SimMachineSpec spec;
  spec.clock_scale = 25;
  spec.cards.push_back(card);
  SimMachine machine(spec);
  SimProcessClock process_clock(machine.clock());
  setClock(&process_clock);
  GpuRuntime& rt = machine.runtime(Vendor::AMD);
  rt.setDevice(0);
  TelemetryDevices telemetry = simulatedTelemetry(machine, Vendor::AMD);
  GpuContext gpu;
  gpu.props.vendor = Vendor::AMD;
  gpu.memory.total_bytes = card.vram_bytes;
  gpu.telemetry = telemetry.empty() ? nullptr : telemetry[0].get();
  TestConfig leg_config;
  leg_config.soak_seconds = 60;
  leg_config.cap_source = "hotspot";
  rocm::AmdSoakLeg leg;
  leg.hot_leg = true;
  leg.cap_source = 2;
  leg.read_blocks = 0;
  const uint64_t t0 = machine.clock().nowNs();
  for (auto _ : state) benchmark::DoNotOptimize(rocm::amdSoakHeater(rt, gpu, leg_config, leg).status);
  const double card_s = static_cast<double>(machine.clock().nowNs() - t0) / 1e9;
  state.counters["card_s"] = benchmark::Counter(card_s, benchmark::Counter::kAvgIterations);
  setClock(nullptr);
}

BENCHMARK(BM_AmdSoakHotLeg)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
