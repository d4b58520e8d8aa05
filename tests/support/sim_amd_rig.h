// One simulated AMD card as the process's clock, runtime and card context, for tests that run an
// AMD check or worker on it directly: its machine, the machine's clock installed as the process
// clock, the AMD runtime with device 0 current, its load-following telemetry and the context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::test {

struct SimAmdRig {
  SimAmdRig(const SimCardSpec& card, double clock_scale, const std::string& targets = "", bool with_telemetry = true)
      : SimAmdRig(std::vector<SimCardSpec>{card}, clock_scale, targets, with_telemetry) {}

  // Several cards of one machine: `gpus` holds their contexts in order, `gpu` the first.
  SimAmdRig(const std::vector<SimCardSpec>& cards, double clock_scale, const std::string& targets = "",
            bool with_telemetry = true) {
    SimMachineSpec spec;
    spec.clock_scale = clock_scale;
    spec.hip_targets = targets;
    spec.cards = cards;
    machine = std::make_unique<SimMachine>(spec);
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<ScopedClock>(*process_clock);
    rt = &machine->runtime(Vendor::AMD);
    rt->setDevice(0);
    telemetry = simulatedTelemetry(*machine, Vendor::AMD);
    for (size_t i = 0; i < cards.size(); ++i) {
      GpuContext ctx;
      ctx.index = static_cast<int32_t>(i);
      ctx.runtime_index = static_cast<int32_t>(i);
      ctx.props.vendor = Vendor::AMD;
      ctx.props.integrated = false;
      ctx.memory.total_bytes = cards[i].vram_bytes;
      if (with_telemetry) ctx.telemetry = telemetry[i].get();
      gpus.push_back(ctx);
    }
    if (!gpus.empty()) gpu = gpus.front();
  }

  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<ScopedClock> scoped_clock;
  GpuRuntime* rt = nullptr;
  TelemetryDevices telemetry;
  std::vector<GpuContext> gpus;
  GpuContext gpu;
};

}  // namespace xk::test
