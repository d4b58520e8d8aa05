// The HIP runtime as a telemetry backend of one AMD device, for machines where the AMD management
// library found no card: identity and memory size from the runtime, every other reading not
// supported. Reads nothing at construction.
#pragma once

#include <cstdint>

#include "hal/gpu_runtime.h"
#include "hal/telemetry.h"

namespace xk {

class HipTelemetry final : public IGpuTelemetry {
 public:
  // rt: the AMD runtime of the GPU runtime layer; it outlives the device.
  HipTelemetry(GpuRuntime& rt, int32_t device) : m_rt(rt), m_device(device) {}
  explicit HipTelemetry(int32_t device);

  Result<DeviceProps> identity() override;
  Result<MemoryInfo> memory() override;
  Reading temperature() override { return {}; }
  PowerReading power() override { return {}; }
  ClockReading clocks() override { return {}; }
  UtilizationReading utilization() override { return {}; }
  ThrottleReasons throttleReasons() override { return {}; }
  EccCounters eccCounters() override { return {}; }
  RowRemapReading rowRemap() override { return {}; }
  SramEccReading sramEcc() override { return {}; }
  RetiredPagesReading retiredPages() override { return {}; }
  XidEvents xidEvents() override { return {}; }
  NvLinkReading nvlink() override { return {}; }
  ReadingState auxLibraryState() override { return ReadingState::not_supported; }

 private:
  GpuRuntime& m_rt;
  int32_t m_device;
};

}  // namespace xk
