// The per-card telemetry interface: identity, sensors, limits and reliability counters.
//
// Every record ends with its own `state`, which tells whether the record was read at all; a record
// whose state is not usable carries no meaningful field. Fields read by separate queries carry a
// state of their own. A default-constructed record is exactly what the interface answers when a
// backend does not offer the operation: values 0, every state not_supported.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_props.h"
#include "core/result.h"
#include "hal/telemetry/reading_state.h"

namespace xk {

// A value counts when it was collected or estimated; otherwise it is meaningless (0).
inline bool readingUsable(ReadingState state) { return isUsable(state); }

// A scalar answer: a 32-bit value and how it was obtained. Temperatures (degrees C) and powers (W)
// are floats; core voltage (mV) and the recovery-action code are unsigned integers and have their
// own type, so their bits are never read as a float.
template <typename T>
struct BasicReading {
  T value{};
  ReadingState state = ReadingState::not_supported;

  bool operator==(const BasicReading&) const = default;
};
using Reading = BasicReading<float>;
using UintReading = BasicReading<uint32_t>;

template <typename T>
inline bool readingUsable(const BasicReading<T>& reading) {
  return readingUsable(reading.state);
}

// The sensor library beside the vendor's management library. Stored as int32; never renumber.
enum class AuxLibrary : int32_t { none = 0, nvapi = 1, adlx = 2 };

struct PowerReading {
  float power_w = 0;  // board draw; its state is `state`
  float enforced_limit_w = 0;
  ReadingState enforced_limit_state = ReadingState::not_supported;
  float default_limit_w = 0;
  ReadingState default_limit_state = ReadingState::not_supported;
  float max_limit_w = 0;  // highest settable limit
  ReadingState max_limit_state = ReadingState::not_supported;
  float limit_ratio = 0;  // configured limit / default limit
  ReadingState limit_ratio_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const PowerReading&) const = default;
};

// MHz. `state` is the graphics clock's and the record's.
struct ClockReading {
  uint32_t graphics_mhz = 0;
  uint32_t sm_mhz = 0;
  uint32_t memory_mhz = 0;
  uint32_t video_mhz = 0;
  ReadingState sm_state = ReadingState::not_supported;
  ReadingState memory_state = ReadingState::not_supported;
  ReadingState video_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const ClockReading&) const = default;
};

struct UtilizationReading {
  uint32_t gpu_pct = 0;  // its state is `state`
  uint32_t memory_pct = 0;
  ReadingState memory_state = ReadingState::not_supported;
  uint32_t codec_pct = 0;  // the higher of encoder and decoder
  ReadingState codec_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const UtilizationReading&) const = default;
};

// Clock-event reason bits, in the management library's numbering.
inline constexpr uint64_t kThrottleGpuIdle = 0x1;
inline constexpr uint64_t kThrottleApplicationsClocks = 0x2;
inline constexpr uint64_t kThrottleSwPowerCap = 0x4;
inline constexpr uint64_t kThrottleHwSlowdown = 0x8;
inline constexpr uint64_t kThrottleSyncBoost = 0x10;
inline constexpr uint64_t kThrottleSwThermal = 0x20;
inline constexpr uint64_t kThrottleHwThermal = 0x40;
inline constexpr uint64_t kThrottleHwPowerBrake = 0x80;
inline constexpr uint64_t kThrottleDisplayClock = 0x100;
inline constexpr uint64_t kThrottleBoardLimit = 0x200;
inline constexpr uint64_t kThrottleReliability = 0x400;

// Why the clocks are held down now.
struct ThrottleReasons {
  bool gpu_idle = false;
  bool applications_clocks = false;
  bool sw_power_cap = false;
  bool hw_slowdown = false;
  bool sync_boost = false;
  bool sw_thermal = false;
  bool hw_thermal = false;
  bool hw_power_brake = false;
  bool display_clock = false;
  bool known = false;  // the backend speaks this vocabulary; `state` tells whether it was read
  bool reliability = false;
  bool board_limit = false;
  bool extended_known = false;  // both 0x200 and 0x400 are supported, so the two mean something
  ReadingState state = ReadingState::not_supported;

  bool operator==(const ThrottleReasons&) const = default;
};

// A collected, known record from a reason mask and the mask of reasons the card supports.
ThrottleReasons throttleReasonsFromMask(uint64_t reasons, uint64_t supported);

struct ViolationTime {
  uint64_t violation_ns = 0;
  ReadingState state = ReadingState::not_supported;
  uint64_t reference_time = 0;

  bool operator==(const ViolationTime&) const = default;
};

// Time the clocks spent held down per policy, cumulative since the driver loaded.
struct ViolationTimes {
  uint64_t reference_time = 0;  // of the first entry that was read
  ReadingState reference_state = ReadingState::not_supported;
  ViolationTime power;
  ViolationTime thermal;
  ViolationTime sync_boost;
  ViolationTime board_limit;
  ViolationTime low_utilization;
  ViolationTime reliability;
  ViolationTime total_app_clocks;
  ViolationTime total_base_clocks;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const ViolationTimes&) const = default;
};

struct ProcessEntry {
  uint32_t pid = 0;
  std::optional<uint64_t> used_memory_bytes;

  bool operator==(const ProcessEntry&) const = default;
};

struct RunningProcesses {
  std::vector<ProcessEntry> compute;
  std::vector<ProcessEntry> graphics;
  ReadingState compute_state = ReadingState::not_supported;
  ReadingState graphics_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const RunningProcesses&) const = default;
};

struct GpuModes {
  int32_t compute_mode = 0;  // 0 default, 1 exclusive thread, 2 prohibited, 3 exclusive process
  bool has_compute_mode = false;
  bool persistence = false;
  bool has_persistence = false;
  bool mig = false;
  bool has_mig = false;
  bool mig_pending = false;  // on after the next reset
  bool has_mig_pending = false;
  ReadingState state = ReadingState::not_supported;

  bool hasAny() const { return has_compute_mode || has_persistence || has_mig || has_mig_pending; }

  bool operator==(const GpuModes&) const = default;
};

// Memory the board's firmware declares.
struct DeclaredMemory {
  int32_t type_code = 0;     // 0 none
  int32_t vendor_code = -1;  // -1 unknown
  ReadingState state = ReadingState::not_supported;

  bool operator==(const DeclaredMemory&) const = default;
};

// Power of the whole module on boards that package the GPU with other chips.
struct ModulePowerReading {
  Reading average_w;
  Reading current_limit_w;
  Reading default_limit_w;
  ReadingState state = ReadingState::not_supported;  // that of `average_w`

  bool operator==(const ModulePowerReading&) const = default;
};

// DRAM error counts.
struct EccCounters {
  uint64_t volatile_corrected = 0;  // its state is `state`
  uint64_t volatile_uncorrected = 0;
  ReadingState volatile_uncorrected_state = ReadingState::not_supported;
  uint64_t aggregate_corrected = 0;
  uint64_t aggregate_uncorrected = 0;
  ReadingState aggregate_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const EccCounters&) const = default;
};

struct RowRemapReading {
  uint32_t correctable_rows = 0;
  uint32_t uncorrectable_rows = 0;
  // Banks with maximum, high, partial, low and no remapping resources left.
  std::array<uint32_t, 5> histogram{};
  bool pending = false;
  bool failure_occurred = false;
  ReadingState histogram_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const RowRemapReading&) const = default;
};

struct SramEccReading {
  uint64_t volatile_uncorrectable = 0;
  uint64_t aggregate_uncorrectable = 0;
  bool threshold_exceeded = false;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const SramEccReading&) const = default;
};

// Page retirement (`retirement_counts` true: single_bit, double_bit, pending) or the bad-page list
// (false: reserved, pending_pages, unreservable, threshold).
struct RetiredPagesReading {
  uint32_t single_bit = 0;
  uint32_t double_bit = 0;
  bool pending = false;
  ReadingState double_bit_state = ReadingState::not_supported;
  ReadingState pending_state = ReadingState::not_supported;
  bool retirement_counts = false;
  uint32_t reserved = 0;
  uint32_t pending_pages = 0;
  uint32_t unreservable = 0;
  uint32_t threshold = 0;
  bool has_threshold = false;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const RetiredPagesReading&) const = default;
};

struct XidEvent {
  int32_t xid = 0;
  uint64_t timestamp_ms = 0;  // 0 when the source gives no time

  bool operator==(const XidEvent&) const = default;
};

struct XidEvents {
  std::vector<XidEvent> events;  // in the order received
  ReadingState state = ReadingState::not_supported;

  bool operator==(const XidEvents&) const = default;
};

struct RepairStatus {
  bool channel_repair_pending = false;
  bool tpc_repair_pending = false;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const RepairStatus&) const = default;
};

struct NvLinkEntry {
  uint32_t link = 0;
  bool active = false;
  uint64_t replay = 0;
  uint64_t recovery = 0;
  uint64_t crc = 0;
  uint64_t ecc = 0;
  // 0 when the counter was read, 1 otherwise.
  ReadingState replay_state = ReadingState::not_supported;
  ReadingState recovery_state = ReadingState::not_supported;
  ReadingState crc_state = ReadingState::not_supported;
  ReadingState ecc_state = ReadingState::not_supported;
  std::string remote_bus_id;
  int32_t remote_type = 0;  // 0 unknown, 1 GPU, 2 switch, 3 other device

  bool operator==(const NvLinkEntry&) const = default;
};

struct NvLinkReading {
  uint32_t link_count = 0;    // links whose state could be read
  uint32_t active_links = 0;
  uint32_t version = 0;       // 0 unknown
  uint64_t replay_total = 0;  // totals over the links that reported the counter
  uint64_t recovery_total = 0;
  uint64_t crc_total = 0;
  uint64_t ecc_total = 0;
  ReadingState replay_state = ReadingState::not_supported;
  ReadingState recovery_state = ReadingState::not_supported;
  ReadingState crc_state = ReadingState::not_supported;
  ReadingState ecc_state = ReadingState::not_supported;
  ReadingState counters_state = ReadingState::not_supported;
  uint32_t replay_links = 0;
  uint32_t recovery_links = 0;
  uint32_t crc_links = 0;
  uint32_t ecc_links = 0;
  std::vector<NvLinkEntry> links;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const NvLinkReading&) const = default;
};

struct FanReading {
  uint32_t fan_count = 0;
  uint32_t percent = 0;
  uint32_t rpm = 0;  // first fan
  ReadingState rpm_state = ReadingState::not_supported;
  ReadingState percent_state = ReadingState::not_supported;
  uint32_t min_rpm = 0;   // lowest valid speed among all fans
  uint32_t rpm_fans = 0;  // fans whose speed read validly
  ReadingState state = ReadingState::not_supported;

  bool operator==(const FanReading&) const = default;
};

// Degrees C.
struct TemperatureThresholds {
  uint32_t slowdown_c = 0;  // its state is `state`
  uint32_t shutdown_c = 0;
  ReadingState shutdown_state = ReadingState::not_supported;
  uint32_t gpu_max_c = 0;
  ReadingState gpu_max_state = ReadingState::not_supported;
  uint32_t memory_max_c = 0;
  ReadingState memory_max_state = ReadingState::not_supported;
  uint32_t acoustic_min_c = 0;
  uint32_t acoustic_current_c = 0;
  uint32_t acoustic_max_c = 0;
  ReadingState acoustic_state = ReadingState::not_supported;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const TemperatureThresholds&) const = default;
};

struct EccMode {
  bool enabled = false;
  bool pending_enabled = false;  // after the next reset
  bool change_pending = false;
  ReadingState state = ReadingState::not_supported;

  bool operator==(const EccMode&) const = default;
};

inline constexpr size_t kPcieCounterCount = 11;
// Names of `PcieLinkReading::counters`, in order.
inline constexpr std::array<const char*, kPcieCounterCount> kPcieCounterNames = {
    "replay", "replay_rollover", "l0_to_recovery", "receiver_errors", "bad_tlp",  "bad_dllp",
    "nak_sent", "nak_received", "correctable", "non_fatal", "fatal"};
// Bits of `PcieLinkReading::counter_mask` beyond the eleven counters.
inline constexpr uint32_t kPcieUnsupportedRequestsBit = 1u << 11;
inline constexpr uint32_t kPcieLcrcErrorsBit = 1u << 12;

struct PcieLinkReading {
  uint32_t current_gen = 0;
  uint32_t max_gen = 0;  // 0 unknown
  uint32_t current_width = 0;
  uint32_t max_width = 0;  // 0 unknown
  std::array<uint64_t, kPcieCounterCount> counters{};
  ReadingState current_gen_state = ReadingState::not_supported;
  ReadingState current_width_state = ReadingState::not_supported;
  ReadingState link_state = ReadingState::not_supported;
  ReadingState counters_state = ReadingState::not_supported;  // collected only when all eleven were read
  uint32_t counter_mask = 0;  // bit i: counter i was read; bits 11 and 12 above
  uint64_t unsupported_requests = 0;
  uint64_t lcrc_errors = 0;
  std::vector<uint64_t> lane_errors;  // empty unless every lane's count was read
  ReadingState state = ReadingState::not_supported;

  bool operator==(const PcieLinkReading&) const = default;
};

struct SupportedClocks {
  std::vector<uint32_t> mhz;  // memory clocks in the driver's order
  ReadingState state = ReadingState::not_supported;

  bool operator==(const SupportedClocks&) const = default;
};

// One card's telemetry. No operation throws; scalar and record operations tell failure only through
// their states, `identity` and `memory` through the Error of their Result. Operations with a body
// answer the interface's default for backends that do not offer them. The order of the virtual
// functions is part of the interface.
//
// Backends may keep latches and caches between calls; callers reading one object from several
// threads rely on the backend's own guards.
class IGpuTelemetry {
 public:
  virtual ~IGpuTelemetry() = default;

  virtual AuxLibrary auxLibrary() { return AuxLibrary::none; }
  virtual Result<DeviceProps> identity() = 0;
  virtual Result<MemoryInfo> memory() = 0;
  virtual Reading temperature() = 0;  // GPU (edge) sensor, degrees C
  virtual PowerReading power() = 0;
  virtual ClockReading clocks() = 0;  // current clocks
  virtual UtilizationReading utilization() = 0;
  virtual ThrottleReasons throttleReasons() = 0;
  virtual ViolationTimes violationTimes() { return {}; }
  virtual RunningProcesses runningProcesses() { return {}; }
  virtual GpuModes modes() { return {}; }
  virtual DeclaredMemory declaredMemory() { return {}; }
  virtual ModulePowerReading modulePower() { return {}; }
  virtual EccCounters eccCounters() = 0;
  virtual RowRemapReading rowRemap() = 0;
  virtual SramEccReading sramEcc() = 0;
  virtual RetiredPagesReading retiredPages() = 0;
  // Consuming: only the critical events that arrived since the previous call on this object.
  virtual XidEvents xidEvents() = 0;
  // 0 none, 1 GPU reset, 2 node reboot, 3 drain peer-to-peer traffic, 4 drain and reset.
  virtual UintReading recoveryAction() { return {}; }
  virtual RepairStatus repairStatus() { return {}; }
  virtual NvLinkReading nvlink() = 0;
  virtual FanReading fanSpeed() { return {}; }
  virtual TemperatureThresholds temperatureThresholds() { return {}; }
  virtual EccMode eccMode() { return {}; }
  virtual Reading hotspotTemperature() { return {}; }
  virtual Reading memoryTemperature() { return {}; }
  // Whether the auxiliary library serves this card: collected, not_supported (absent) or
  // unavailable (loaded but cannot serve).
  virtual ReadingState auxLibraryState() { return ReadingState::collected; }
  virtual Reading preciseEdgeTemperature() { return {}; }  // with fractions, auxiliary library
  virtual UintReading coreVoltage() { return {}; }         // mV
  virtual ClockReading maxClocks() { return {}; }
  virtual PcieLinkReading pcieLink() { return {}; }
  virtual SupportedClocks supportedMemoryClocks() { return {}; }
  // Collected when the memory clock is now locked to mhz. A caller that locks must reset.
  virtual ReadingState lockMemoryClocks(uint32_t mhz) {
    (void)mhz;
    return ReadingState::not_supported;
  }
  virtual void resetMemoryClocks() {}
};

// The devices of one telemetry session, owned; everyone else keeps plain pointers into it.
using TelemetryDevices = std::vector<std::unique_ptr<IGpuTelemetry>>;

}  // namespace xk
