// The telemetry of a simulated card: the mock backend's fixed answers from the card's description,
// with the readings a card's load moves computed from what the card ran, in the machine's time.
//
// Load model (each figure a key of the description's "telemetry" object, defaults in brackets):
//   utilisation   the share of the last second in which a kernel ran
//   power         idle "power_w" [the mock's 60 W] rising toward "load_power_w" [1.05 x the limit]
//                 with the load, through a 0.25 s lag; capped at "power_limit_w" [the mock's limit],
//                 where the power-cap reason is set and the clocks drop by limit / demand; the
//                 factory limit "default_limit_w" and the highest settable "max_limit_w" [the mock's]
//   temperature   idle "temperature_c" rising toward "plateau_c" [idle + 35] through a lag of
//                 "thermal_tau_s" [20 s]; at "slowdown_c" [90] or above the thermal slowdown reasons
//                 are set and the clocks drop to 80 %; "memory_temp_c" and "hotspot_c" rise alike
//                 (memory toward "memory_plateau_c" [its idle + 30])
//   clocks        idle "graphics_mhz" [the mock's] with no load, the card's clock under load;
//                 memory "memory_mhz" [the card's memory clock]
//   fan           "fan_pct" [30] idle, rising with the heat toward 80 %
// Health readings: "ecc_corrected", "ecc_uncorrected", "ecc_aggregate_corrected",
// "ecc_aggregate_uncorrected", "remapped_rows_correctable", "remapped_rows_uncorrectable",
// "remap_pending", "remap_failure", "retired_pages_sbe", "retired_pages_dbe", "retired_pending", and
// "xid": [{"xid": 79, "at_s": 12}] (each event reported once, after its time).
// Scripted readings: "script": [{"at_s": 30, "memory_mhz": 5001}, ...] sets those keys from that
// second of machine time on. "power_brake": true sets the hardware power-brake throttle reason. A
// reading whose key is null does not answer (state unavailable): "temperature_c", "hotspot_c",
// "memory_temp_c", "power_w", "power_limit_w" (the enforced limit alone: the card still holds
// to it), "graphics_mhz" (the clocks), "throttle_reasons", "core_mv", "memory_clocks". Scripted
// load: "load": [{"at_s": 0, "for_s": 60}] keeps the card busy then, as another program's work would.
// Violation counters (NVIDIA cards with a telemetry device; AMD cards have none): the time spent at
// the power cap (power) and at the thermal slowdown (thermal), and either (total application
// clocks), in nanoseconds of machine time since the first reading, followed in 100 ms steps of the
// card's load history; the other reasons are not reported. Their reference time is the machine's,
// in microseconds.
// Memory clock control (NVIDIA cards; an AMD card answers every clock operation not supported, as
// the AMD backends do): "memory_clocks": [405, 810, 5001, 9501, 10501] lists the supported memory
// clocks (without it the card offers no control); "memory_lock": "collected" [default],
// "permission_denied", "not_supported" or "unavailable" is the answer to a lock; a locked card
// runs its memory at the locked clock plus "memory_lock_offset_mhz" [0], which the clocks report
// and the card's locked_mhz faults follow, until the reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/sim/sim_machine.h"
#include "hal/telemetry/mock_telemetry.h"

namespace xk {

class SimCard;
class SimClock;

class SimTelemetry final : public IGpuTelemetry {
 public:
  // card and clock may be null: the readings are then those of an idle card at time 0.
  SimTelemetry(MockCard base, const SimCardSpec& spec, SimCard* card, const SimClock* clock);
  ~SimTelemetry() override;
  SimTelemetry(const SimTelemetry&) = delete;
  SimTelemetry& operator=(const SimTelemetry&) = delete;

  AuxLibrary auxLibrary() override { return m_base.aux_library; }
  Result<DeviceProps> identity() override { return m_base.identity; }
  Result<MemoryInfo> memory() override { return m_base.memory; }
  Reading temperature() override;
  PowerReading power() override;
  ClockReading clocks() override;
  UtilizationReading utilization() override;
  ThrottleReasons throttleReasons() override;
  ViolationTimes violationTimes() override;
  RunningProcesses runningProcesses() override { return m_base.running_processes; }
  GpuModes modes() override { return m_base.modes; }
  DeclaredMemory declaredMemory() override { return m_base.declared_memory; }
  ModulePowerReading modulePower() override { return m_base.module_power; }
  EccCounters eccCounters() override;
  RowRemapReading rowRemap() override;
  SramEccReading sramEcc() override { return m_base.sram_ecc; }
  RetiredPagesReading retiredPages() override;
  XidEvents xidEvents() override;
  UintReading recoveryAction() override { return m_base.recovery_action; }
  RepairStatus repairStatus() override { return m_base.repair_status; }
  // The links of the machine's description, each naming its peer's bus id; a peer's recovery
  // events are counted on its first link.
  NvLinkReading nvlink() override;
  FanReading fanSpeed() override;
  TemperatureThresholds temperatureThresholds() override;
  EccMode eccMode() override { return m_base.ecc_mode; }
  Reading hotspotTemperature() override;
  Reading memoryTemperature() override;
  ReadingState auxLibraryState() override { return m_base.aux_library_state; }
  Reading preciseEdgeTemperature() override { return m_base.precise_edge_temperature; }
  UintReading coreVoltage() override;
  ClockReading maxClocks() override { return m_base.max_clocks; }
  PcieLinkReading pcieLink() override { return m_base.pcie_link; }
  SupportedClocks supportedMemoryClocks() override;
  ReadingState lockMemoryClocks(uint32_t mhz) override;
  void resetMemoryClocks() override;

  // An Xid the driver reports once from now on, stamped with this moment of the machine's time, as
  // an Xid the card raises while a step runs (the description's "xid" list places its events at
  // fixed seconds of the machine instead). A card whose driver reports no Xids drops it.
  void raiseXid(int32_t xid);

 private:
  // The card's state now: the description's figures with the script applied, and its load. The
  // load's figures are each summed over the card's busy record when a reading first asks for it:
  // most readings need one of them or none.
  struct Now {
    // The description's telemetry figures, with the script's steps due by now applied over them
    // (a copy only where a step applies).
    const nlohmann::json& t() const { return scripted ? *scripted : *described; }
    double seconds = 0;
    double util() const;   // 0..1, the last second
    double power() const;  // 0..1, lagged
    double heat() const;   // 0..1, lagged

    const nlohmann::json* described = nullptr;
    std::optional<nlohmann::json> scripted;
    const SimCard* card = nullptr;
    uint64_t ns = 0;
    double heat_tau_s = 0;
    mutable std::optional<double> m_util, m_power, m_heat;
  };
  Now now() const;
  Now nowAt(uint64_t ns) const;
  bool atPowerCap(const Now& n) const;
  bool atThermalSlowdown(const Now& n) const;
  double number(const Now& n, const char* key, double fallback) const;
  double temperatureOf(const Now& n) const;
  double demandW(const Now& n) const;
  double limitW(const Now& n) const;

  const MockCard m_base;
  const SimCardSpec m_spec;
  SimCard* m_card;
  const SimClock* m_clock;
  std::atomic<uint32_t> m_locked_mhz{0};  // the clock the memory runs locked at; 0 when not locked
  std::mutex m_xid_mutex;
  size_t m_xids_reported = 0;  // of the described events, in time order
  bool m_base_xids_given = false;
  std::vector<XidEvent> m_raised_xids;  // raised, not yet reported
  // The violation counters, integrated in machine time up to m_violations_ns.
  std::mutex m_violation_mutex;
  bool m_violations_read = false;  // the counters start at the first reading
  uint64_t m_violations_ns = 0;
  uint64_t m_power_cap_ns = 0, m_thermal_ns = 0, m_either_ns = 0;
};

}  // namespace xk
