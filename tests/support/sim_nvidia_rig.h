// Simulated NVIDIA cards from a JSON machine description as the process's clock, runtime and card
// contexts, for tests that run an NVIDIA step or window on them directly: the machine's clock is
// the process clock and its runtime the NVIDIA runtime while the rig lives; each context carries
// the card's identity and memory as discovery reads them, and its telemetry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::test {

struct SimNvidiaRig {
  explicit SimNvidiaRig(const std::string& machine_json) {
    Result<SimMachineSpec> spec = parseSimMachineJson(machine_json);
    EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().context);
    machine = std::make_unique<SimMachine>(spec.ok() ? *spec : SimMachineSpec{});
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<ScopedClock>(*process_clock);
    overrideGpuRuntime(Vendor::NVIDIA, &machine->runtime(Vendor::NVIDIA));
    telemetry = simulatedTelemetry(*machine, Vendor::NVIDIA);
    for (size_t i = 0; i < telemetry.size(); ++i) {
      GpuContext ctx;
      ctx.index = static_cast<int32_t>(i);
      ctx.runtime_index = static_cast<int32_t>(i);
      ctx.telemetry = telemetry[i].get();
      if (Result<DeviceProps> id = ctx.telemetry->identity()) ctx.props = *id;
      ctx.props.vendor = Vendor::NVIDIA;
      ctx.runtime = &machine->runtime(Vendor::NVIDIA);
      if (Result<MemoryInfo> memory = ctx.telemetry->memory()) ctx.memory = *memory;
      gpus.push_back(ctx);
    }
  }
  ~SimNvidiaRig() { overrideGpuRuntime(Vendor::NVIDIA, nullptr); }
  SimNvidiaRig(const SimNvidiaRig&) = delete;
  SimNvidiaRig& operator=(const SimNvidiaRig&) = delete;

  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<ScopedClock> scoped_clock;
  TelemetryDevices telemetry;
  std::vector<GpuContext> gpus;
};

}  // namespace xk::test
