// A telemetry backend that answers from a card description instead of a device.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "hal/telemetry/telemetry.h"

namespace xk {

// Every answer of one described card, field by field in the order of the interface. A field the
// caller leaves alone answers what the interface answers for an operation a backend does not offer
// (not_supported); `identity` and `memory` default to empty values. Simulated cards start from
// `mockCard` of their vendor and overwrite what their description gives.
struct MockCard {
  AuxLibrary aux_library = AuxLibrary::none;
  Result<DeviceProps> identity{DeviceProps{}};
  Result<MemoryInfo> memory{MemoryInfo{}};
  Reading temperature;
  PowerReading power;
  ClockReading clocks;
  UtilizationReading utilization;
  ThrottleReasons throttle_reasons;
  ViolationTimes violation_times;
  RunningProcesses running_processes;
  GpuModes modes;
  DeclaredMemory declared_memory;
  ModulePowerReading module_power;
  EccCounters ecc_counters;
  RowRemapReading row_remap;
  SramEccReading sram_ecc;
  RetiredPagesReading retired_pages;
  XidEvents xid_events;  // handed out once, by the first `xidEvents` call; later calls get none
  UintReading recovery_action;
  RepairStatus repair_status;
  NvLinkReading nvlink;
  FanReading fan_speed;
  TemperatureThresholds temperature_thresholds;
  EccMode ecc_mode;
  Reading hotspot_temperature;
  Reading memory_temperature;
  ReadingState aux_library_state = ReadingState::collected;
  Reading precise_edge_temperature;
  UintReading core_voltage;
  ClockReading max_clocks;
  PcieLinkReading pcie_link;
  SupportedClocks supported_memory_clocks;
};

// The fixed mock card at position index: NVIDIA-like for Vendor::NVIDIA (and any value that names
// no other mode), an AMD card for Vendor::AMD, a unified-memory GPU for Vendor::APPLE. Every value
// is a function of mode and index alone.
MockCard mockCard(Vendor mode, int32_t index);

class MockTelemetry : public IGpuTelemetry {
 public:
  explicit MockTelemetry(MockCard card);

  AuxLibrary auxLibrary() override { return m_card.aux_library; }
  Result<DeviceProps> identity() override { return m_card.identity; }
  Result<MemoryInfo> memory() override { return m_card.memory; }
  Reading temperature() override { return m_card.temperature; }
  PowerReading power() override { return m_card.power; }
  ClockReading clocks() override { return m_card.clocks; }
  UtilizationReading utilization() override { return m_card.utilization; }
  ThrottleReasons throttleReasons() override { return m_card.throttle_reasons; }
  ViolationTimes violationTimes() override { return m_card.violation_times; }
  RunningProcesses runningProcesses() override { return m_card.running_processes; }
  GpuModes modes() override { return m_card.modes; }
  DeclaredMemory declaredMemory() override { return m_card.declared_memory; }
  ModulePowerReading modulePower() override { return m_card.module_power; }
  EccCounters eccCounters() override { return m_card.ecc_counters; }
  RowRemapReading rowRemap() override { return m_card.row_remap; }
  SramEccReading sramEcc() override { return m_card.sram_ecc; }
  RetiredPagesReading retiredPages() override { return m_card.retired_pages; }
  XidEvents xidEvents() override;
  UintReading recoveryAction() override { return m_card.recovery_action; }
  RepairStatus repairStatus() override { return m_card.repair_status; }
  NvLinkReading nvlink() override { return m_card.nvlink; }
  FanReading fanSpeed() override { return m_card.fan_speed; }
  TemperatureThresholds temperatureThresholds() override { return m_card.temperature_thresholds; }
  EccMode eccMode() override { return m_card.ecc_mode; }
  Reading hotspotTemperature() override { return m_card.hotspot_temperature; }
  Reading memoryTemperature() override { return m_card.memory_temperature; }
  ReadingState auxLibraryState() override { return m_card.aux_library_state; }
  Reading preciseEdgeTemperature() override { return m_card.precise_edge_temperature; }
  UintReading coreVoltage() override { return m_card.core_voltage; }
  ClockReading maxClocks() override { return m_card.max_clocks; }
  PcieLinkReading pcieLink() override { return m_card.pcie_link; }
  SupportedClocks supportedMemoryClocks() override { return m_card.supported_memory_clocks; }

 private:
  const MockCard m_card;
  std::mutex m_xid_mutex;
  std::vector<XidEvent> m_pending_xids;
};

// count fixed mock cards of one mode, indices 0 to count - 1; a count below 1 gives none.
TelemetryDevices createMockTelemetry(int32_t count, Vendor mode);

}  // namespace xk
