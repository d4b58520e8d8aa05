// Telemetry of NVIDIA cards over the management library, with the driver interface library as the
// source of the hotspot, memory and precise edge temperatures and the core voltage.
//
// An NvmlTelemetry takes no lock: its latches, hotspot counters, reason-mask cache and event set are
// plain members, changed only in one direction (latches set, hotspot decided, mask read, set
// created). The nvapi calls it makes are serialised by that library's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hal/telemetry/telemetry_session.h"
#include "hal/telemetry/nvapi_sensors.h"
#include "hal/telemetry/nvml_loader.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

namespace nvml {

// 0 collected, 3 not_supported, 4 permission_denied, anything else unavailable.
ReadingState stateOf(Return status);
// 3 unsupported, 4 permission_denied, anything else driver_error.
FailureKind failureKindOf(Return status);
// A field's value as an unsigned 64-bit integer: doubles converted, signed 32-bit values
// sign-extended; an unknown value type gives 0.
uint64_t decodeField(const FieldValue& field);

// A default record whose `state` says why it holds nothing.
template <typename Record>
Record stateOnly(ReadingState state) {
  Record r;
  r.state = state;
  return r;
}

}  // namespace nvml

class NvmlTelemetry : public IGpuTelemetry {
 public:
  // library and nvapi (which may be null) must outlive this object; bus is the card's PCI bus
  // number, the key nvapi knows the card by (0 when it could not be read).
  NvmlTelemetry(NvmlLibrary& library, nvml::Device device, NvapiLibrary* nvapi, uint32_t bus);
  ~NvmlTelemetry() override;
  NvmlTelemetry(const NvmlTelemetry&) = delete;
  NvmlTelemetry& operator=(const NvmlTelemetry&) = delete;

  AuxLibrary auxLibrary() override;
  Result<DeviceProps> identity() override;
  Result<MemoryInfo> memory() override;
  Reading temperature() override;
  PowerReading power() override;
  ClockReading clocks() override;
  UtilizationReading utilization() override;
  ThrottleReasons throttleReasons() override;
  ViolationTimes violationTimes() override;
  RunningProcesses runningProcesses() override;
  GpuModes modes() override;
  DeclaredMemory declaredMemory() override;
  ModulePowerReading modulePower() override;
  EccCounters eccCounters() override;
  RowRemapReading rowRemap() override;
  SramEccReading sramEcc() override;
  RetiredPagesReading retiredPages() override;
  XidEvents xidEvents() override;
  UintReading recoveryAction() override;
  RepairStatus repairStatus() override;
  NvLinkReading nvlink() override;
  FanReading fanSpeed() override;
  TemperatureThresholds temperatureThresholds() override;
  EccMode eccMode() override;
  Reading hotspotTemperature() override;
  Reading memoryTemperature() override;
  ReadingState auxLibraryState() override;
  Reading preciseEdgeTemperature() override;
  UintReading coreVoltage() override;
  ClockReading maxClocks() override;
  PcieLinkReading pcieLink() override;
  SupportedClocks supportedMemoryClocks() override;
  ReadingState lockMemoryClocks(uint32_t mhz) override;
  void resetMemoryClocks() override;

 private:
  enum class Hotspot { undecided, accepted, rejected };

  ClockReading readClocks(nvml::FnClockInfo fn);

  NvmlLibrary& m_lib;
  nvml::Device m_device;
  NvapiLibrary* m_nvapi;
  uint32_t m_bus;
  nvml::EventSet m_event_set = nullptr;
  Hotspot m_hotspot = Hotspot::undecided;
  int m_hotspot_high = 0;  // consecutive readings at least edge + 2 degrees
  int m_hotspot_low = 0;   // consecutive readings below that
  bool m_xid_latched = false;
  bool m_module_power_latched = false;
  bool m_fan_latched = false;
  std::optional<uint64_t> m_supported_reasons;
};

// A card the library counts but would not hand out: listed, with the reason.
class UnopenedNvmlDevice : public IGpuTelemetry {
 public:
  explicit UnopenedNvmlDevice(std::string reason) : m_reason(std::move(reason)) {}

  Result<DeviceProps> identity() override;
  Result<MemoryInfo> memory() override;
  Reading temperature() override;
  PowerReading power() override;
  ClockReading clocks() override;
  UtilizationReading utilization() override;
  ThrottleReasons throttleReasons() override;
  EccCounters eccCounters() override;
  RowRemapReading rowRemap() override;
  SramEccReading sramEcc() override;
  RetiredPagesReading retiredPages() override;
  XidEvents xidEvents() override;
  NvLinkReading nvlink() override;
  ReadingState auxLibraryState() override { return ReadingState::not_supported; }

 private:
  std::string m_reason;
};

// The chip of a PCI device id (the upper 16 bits of the combined id); "" when not listed.
std::string nvmlChipName(uint16_t device_id);
// ROP units by PCI device id; 0 when not listed.
uint32_t nvmlRopCount(uint16_t device_id);

// Fills out from a running-processes entry point with the size-query idiom: a count query first,
// then room for that many plus 16 processes that may start in between.
ReadingState nvmlRunningProcesses(nvml::FnRunningProcesses fn, nvml::Device device, std::vector<ProcessEntry>& out);

// One telemetry object per card in the library's order. A card refused with no permission is left
// out; a card refused otherwise becomes an UnopenedNvmlDevice. nvapi may be null.
Result<TelemetryDevices> openNvmlDevices(NvmlLibrary& library, NvapiLibrary* nvapi);

// The NVIDIA session: the management library, the nvapi library (loaded or not), one device per
// card and the library's host facts. Fails with one line when the library cannot be used.
Result<NvmlSession> openNvmlTelemetry();

}  // namespace xk
