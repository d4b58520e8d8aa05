// Host time of one 60 s soak window on a 4-SM simulated card (counter "card_s": the window's card
// time). The hot verify runs in full on the host, so a window must cost the host at most 1/50 of
// the card time it stands for. The same for a 60 s hot leg of an AMD card heated by the program's
// own kernels at 25 times real time, whose launches are short and many: its host time is mostly
// the hand-overs between the launching thread and the card's.
#include <benchmark/benchmark.h>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "modules/soak/amd/amd_soak_heater.h"
#include "modules/soak/soak_loop.h"

namespace {

using namespace xk;

// One card of `vendor` on a machine whose clock runs `clock_scale` times real time, with the
// process's clock following the machine's and the card's telemetry in `gpu` (the rest of the card's
// context is the benchmark's); the card is the current device of its vendor's runtime.
struct SoakMachine {
  SoakMachine(const SimCardSpec& card, double clock_scale) : machine(specOf(card, clock_scale)), clock(machine.clock()) {
    setClock(&clock);
    machine.runtime(card.vendor).setDevice(0);
    telemetry = simulatedTelemetry(machine, card.vendor);
    gpu.telemetry = telemetry.empty() ? nullptr : telemetry[0].get();
  }
  ~SoakMachine() { setClock(nullptr); }
  static SimMachineSpec specOf(const SimCardSpec& card, double clock_scale) {
    SimMachineSpec spec;
    spec.clock_scale = clock_scale;
    spec.cards.push_back(card);
    return spec;
  }
  // Runs the benchmark's loop over `run` and counts the card time it took.
  template <class Run>
  void time(benchmark::State& state, Run run) {
    const uint64_t t0 = machine.clock().nowNs();
    for (auto _ : state) run();
    const double card_s = static_cast<double>(machine.clock().nowNs() - t0) / 1e9;
    state.counters["card_s"] = benchmark::Counter(card_s, benchmark::Counter::kAvgIterations);
  }

  SimMachine machine;
  SimProcessClock clock;
  TelemetryDevices telemetry;
  GpuContext gpu;
};

void BM_SoakWindow(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.sm_count = 4;
  card.cc_major = 8;
  card.cc_minor = 9;
  SoakMachine m(card, 50);
  overrideGpuRuntime(Vendor::NVIDIA, &m.machine.runtime(Vendor::NVIDIA));
  TestConfig window;
  window.soak_seconds = 60;
  window.selftest_iters = 64;
  window.cap_source = "any";
  m.time(state, [&] { benchmark::DoNotOptimize(runSoakLoop(m.gpu, window, nullptr, nullptr).ok()); });
  overrideGpuRuntime(Vendor::NVIDIA, nullptr);
}

BENCHMARK(BM_SoakWindow)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AmdSoakHotLeg(benchmark::State& state) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = "gfx1102";
  card.sm_count = 4;
  card.vram_bytes = uint64_t{1} << 30;
  card.tensor_tflops = 20;
  SoakMachine m(card, 25);
  m.gpu.props.vendor = Vendor::AMD;
  m.gpu.memory.total_bytes = card.vram_bytes;
  TestConfig leg_config;
  leg_config.soak_seconds = 60;
  leg_config.cap_source = "hotspot";
  rocm::AmdSoakLeg leg;
  leg.hot_leg = true;
  leg.cap_source = 2;
  leg.read_blocks = 0;
  GpuRuntime& rt = m.machine.runtime(Vendor::AMD);
  m.time(state, [&] { benchmark::DoNotOptimize(rocm::amdSoakHeater(rt, m.gpu, leg_config, leg).status); });
}

BENCHMARK(BM_AmdSoakHotLeg)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
