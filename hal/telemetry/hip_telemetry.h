// The HIP runtime as a telemetry backend of one AMD device, for machines where the AMD management
// library found no card: identity and memory size from the runtime's device properties, PCI
// identity details and every live value from the ADLX bridge (keyed by the device's name).
// Reliability counters are not available on this path. Reads nothing at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hal/telemetry/adlx_bridge.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "hal/telemetry/telemetry_session.h"

namespace xk {

// Asks the runtime for one device's properties; 0 on success.
using HipPropertiesFn = std::function<int(int32_t device, DeviceProperties& out)>;

// How long a power-limit ratio read from ADLX is reused.
inline constexpr int64_t kHipLimitRatioRefreshMs = 5000;

class HipTelemetry final : public IGpuTelemetry {
 public:
  // properties and adlx outlive the device.
  HipTelemetry(HipPropertiesFn properties, int32_t device, AdlxSession& adlx);
  // rt: the AMD runtime of the GPU runtime layer; live values through the process's ADLX session.
  HipTelemetry(GpuRuntime& rt, int32_t device);
  explicit HipTelemetry(int32_t device);

  AuxLibrary auxLibrary() override;
  Result<DeviceProps> identity() override;
  Result<MemoryInfo> memory() override;
  Reading temperature() override;
  PowerReading power() override;
  ClockReading clocks() override;
  UtilizationReading utilization() override;
  ThrottleReasons throttleReasons() override;
  EccCounters eccCounters() override;
  RowRemapReading rowRemap() override { return {}; }
  SramEccReading sramEcc() override { return {}; }
  RetiredPagesReading retiredPages() override;
  XidEvents xidEvents() override { return {}; }
  NvLinkReading nvlink() override { return {}; }
  FanReading fanSpeed() override;
  Reading hotspotTemperature() override;
  Reading memoryTemperature() override;
  ReadingState auxLibraryState() override;
  UintReading coreVoltage() override;
  PcieLinkReading pcieLink() override;

 private:
  // The runtime's name of the device, asked for while it is empty.
  std::string deviceName();
  // Read from ADLX once, on first need, and kept even when empty.
  AdlxGpuIdentity adlxIdentity();
  AdlxMetrics snapshot();

  HipPropertiesFn m_properties;
  int32_t m_device;
  AdlxSession& m_adlx;

  std::mutex m_fill_mutex;  // the device name and the cached identity
  std::string m_name;
  AdlxGpuIdentity m_identity;
  bool m_identity_read = false;

  std::mutex m_ratio_mutex;  // taken before the ADLX session's mutex, never after
  std::optional<float> m_ratio;
  int64_t m_ratio_refreshed_ms = 0;
  bool m_ratio_computed = false;
};

// The UUID text of the runtime's sixteen bytes, or empty when fewer than eight distinct byte
// values occur among them (a runtime that fills the field with a constant or a short text).
std::string hipUuidText(const uint8_t (&bytes)[16]);

// The die name of an AMD device id, empty for ids outside the table.
const char* amdDieName(uint16_t device_id);

// A session of one HIP telemetry device per HIP device (no management library); `note`, when
// given, says what the runtime saw. Never fails.
AmdSmiSession openHipTelemetry(std::string* note, GpuRuntime& rt);
AmdSmiSession openHipTelemetry(std::string* note = nullptr);

}  // namespace xk
