// One simulated AMD card as the process's clock, runtime and card context, for tests that run an
// AMD check or worker on it directly: its machine, the machine's clock installed as the process
// clock, the AMD runtime with device 0 current, its load-following telemetry and the context.
#pragma once

#include <memory>
#include <string>

#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::test {

struct SimAmdRig {
  SimAmdRig(const SimCardSpec& card, double clock_scale, const std::string& targets = "", bool with_telemetry = true) {
    SimMachineSpec spec;
    spec.clock_scale = clock_scale;
    spec.hip_targets = targets;
    spec.cards.push_back(card);
    machine = std::make_unique<SimMachine>(spec);
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<ScopedClock>(*process_clock);
    rt = &machine->runtime(Vendor::AMD);
    rt->setDevice(0);
    telemetry = simulatedTelemetry(*machine, Vendor::AMD);
    gpu.index = 0;
    gpu.runtime_index = 0;
    gpu.props.vendor = Vendor::AMD;
    gpu.props.integrated = false;
    gpu.memory.total_bytes = card.vram_bytes;
    if (with_telemetry) gpu.telemetry = telemetry[0].get();
  }

  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<ScopedClock> scoped_clock;
  GpuRuntime* rt = nullptr;
  TelemetryDevices telemetry;
  GpuContext gpu;
};

}  // namespace xk::test
