// The binary interface of the NVIDIA management library as this program uses it: status codes, the
// records its entry points fill and the entry point signatures. The library is never linked; these
// declarations describe what `loadNvmlLibrary` resolves by name. Layouts are the library's C ABI on
// x86-64 (natural alignment), so every record here must keep its field order and widths.
#pragma once

#include <cstdint>

namespace xk::nvml {

using Return = int32_t;  // 0 success; see the constants below
using Device = void*;    // the library's opaque card handle
using EventSet = void*;  // the library's opaque event set

inline constexpr Return kSuccess = 0;
inline constexpr Return kNotSupported = 3;
inline constexpr Return kNoPermission = 4;
inline constexpr Return kInsufficientSize = 7;
inline constexpr Return kDriverNotLoaded = 9;
inline constexpr Return kTimeout = 10;

// Versioned requests carry their size in the low 24 bits and the version above.
constexpr uint32_t structVersion(uint32_t size, uint32_t version) { return size | (version << 24); }

// "Not available" in counters and memory amounts.
inline constexpr uint64_t kValueNotAvailable = ~uint64_t{0};

struct PciInfo {
  char bus_id_legacy[16];
  uint32_t domain;
  uint32_t bus;
  uint32_t device;
  uint32_t pci_device_id;     // device id << 16 | vendor id
  uint32_t pci_subsystem_id;  // subsystem id << 16 | subsystem vendor id
  char bus_id[32];            // "dddddddd:bb:dd.f"
};

struct MemoryAmounts {
  uint64_t total;
  uint64_t free;
  uint64_t used;
};

struct Bar1Memory {
  uint64_t total;
  uint64_t free;
  uint64_t used;
};

struct Utilization {
  uint32_t gpu;
  uint32_t memory;
};

struct ViolationTime {
  uint64_t reference_time;
  uint64_t violation_time;  // ns
};

struct ProcessInfo {
  uint32_t pid;
  uint64_t used_gpu_memory;  // kValueNotAvailable when unknown
  uint32_t gpu_instance_id;
  uint32_t compute_instance_id;
};

// Value types of FieldValue::value.
enum ValueType : int32_t {
  kDouble = 0,
  kUnsigned32 = 1,
  kUnsignedLong = 2,
  kUnsigned64 = 3,
  kSigned64 = 4,
  kSigned32 = 5,
  kUnsigned16 = 6,
};

union Value {
  double d;
  uint32_t u32;
  unsigned long ul;
  uint64_t u64;
  int64_t s64;
  int32_t s32;
  uint16_t u16;
};

// One field of nvmlDeviceGetFieldValues: the caller sets field_id and scope_id; the library fills
// the rest, and status is that field's own status.
struct FieldValue {
  uint32_t field_id;
  uint32_t scope_id;
  int64_t timestamp;  // µs since the epoch
  int64_t latency_us;
  int32_t value_type;
  Return status;
  Value value;
};

struct EventData {
  Device device;
  uint64_t event_type;
  uint64_t event_data;  // the Xid code for Xid events
  uint32_t gpu_instance_id;
  uint32_t compute_instance_id;
};
inline constexpr uint64_t kEventXidCritical = 0x8;

struct TemperatureRequest {  // structVersion(12, 1)
  uint32_t version;
  int32_t sensor;  // 0 the GPU sensor
  int32_t temperature;
};
inline constexpr uint32_t kTemperatureRequestVersion = structVersion(sizeof(TemperatureRequest), 1);

struct FanSpeedRequest {  // structVersion(12, 1)
  uint32_t version;
  uint32_t fan;
  uint32_t speed;  // RPM
};
inline constexpr uint32_t kFanSpeedRequestVersion = structVersion(sizeof(FanSpeedRequest), 1);

struct SramEccStatus {  // structVersion(104, 1)
  uint32_t version;
  uint64_t aggregate_uncorrectable_parity;
  uint64_t aggregate_uncorrectable_sec_ded;
  uint64_t aggregate_correctable;
  uint64_t volatile_uncorrectable_parity;
  uint64_t volatile_uncorrectable_sec_ded;
  uint64_t volatile_correctable;
  uint64_t aggregate_uncorrectable_l2;
  uint64_t aggregate_uncorrectable_sm;
  uint64_t aggregate_uncorrectable_pcie;
  uint64_t aggregate_uncorrectable_mcu;
  uint64_t aggregate_uncorrectable_other;
  uint32_t threshold_exceeded;
};
inline constexpr uint32_t kSramEccStatusVersion = structVersion(sizeof(SramEccStatus), 1);

struct RepairStatusRequest {  // structVersion(12, 1)
  uint32_t version;
  uint32_t channel_repair_pending;
  uint32_t tpc_repair_pending;
};
inline constexpr uint32_t kRepairStatusVersion = structVersion(sizeof(RepairStatusRequest), 1);

struct RowRemapperHistogram {
  uint32_t max;
  uint32_t high;
  uint32_t partial;
  uint32_t low;
  uint32_t none;
};

static_assert(sizeof(PciInfo) == 68);
static_assert(sizeof(ProcessInfo) == 24);
static_assert(sizeof(FieldValue) == 40);
static_assert(sizeof(EventData) == 32);
static_assert(kTemperatureRequestVersion == 0x100000C);
static_assert(kFanSpeedRequestVersion == 0x100000C);
static_assert(kSramEccStatusVersion == 0x1000068);
static_assert(kRepairStatusVersion == 0x100000C);

// Entry point signatures, grouped by shape.
using FnInit = Return (*)();
using FnShutdown = Return (*)();
using FnErrorString = const char* (*)(Return);
using FnSystemText = Return (*)(char*, uint32_t);
using FnCount = Return (*)(uint32_t*);
using FnHandleByIndex = Return (*)(uint32_t, Device*);
using FnDeviceText = Return (*)(Device, char*, uint32_t);
using FnPciInfo = Return (*)(Device, PciInfo*);
using FnDeviceU32 = Return (*)(Device, uint32_t*);      // one unsigned answer
using FnDeviceI32 = Return (*)(Device, int32_t*);       // one enumerated answer
using FnDeviceU64 = Return (*)(Device, uint64_t*);      // one 64-bit mask
using FnDeviceTwoI32 = Return (*)(Device, int32_t*, int32_t*);     // current and pending
using FnDeviceTwoU32 = Return (*)(Device, uint32_t*, uint32_t*);
using FnMemoryInfo = Return (*)(Device, MemoryAmounts*);
using FnInforomVersion = Return (*)(Device, int32_t, char*, uint32_t);
using FnBar1Memory = Return (*)(Device, Bar1Memory*);
using FnTemperatureV = Return (*)(Device, TemperatureRequest*);
using FnClockInfo = Return (*)(Device, int32_t, uint32_t*);
using FnSupportedClocks = Return (*)(Device, uint32_t*, uint32_t*);
using FnSetLockedClocks = Return (*)(Device, uint32_t, uint32_t);
using FnResetLockedClocks = Return (*)(Device);
using FnUtilization = Return (*)(Device, Utilization*);
using FnCodecUtilization = Return (*)(Device, uint32_t*, uint32_t*);
using FnViolationStatus = Return (*)(Device, int32_t, ViolationTime*);
using FnRunningProcesses = Return (*)(Device, uint32_t*, ProcessInfo*);
using FnTotalEccErrors = Return (*)(Device, int32_t, int32_t, uint64_t*);
using FnFanSpeedRpm = Return (*)(Device, FanSpeedRequest*);
using FnTemperatureThreshold = Return (*)(Device, int32_t, uint32_t*);
using FnRemappedRows = Return (*)(Device, uint32_t*, uint32_t*, uint32_t*, uint32_t*);
using FnRowRemapperHistogram = Return (*)(Device, RowRemapperHistogram*);
using FnSramEccStatus = Return (*)(Device, SramEccStatus*);
using FnRetiredPages = Return (*)(Device, int32_t, uint32_t*, uint64_t*);
using FnRepairStatus = Return (*)(Device, RepairStatusRequest*);
using FnEventSetCreate = Return (*)(EventSet*);
using FnRegisterEvents = Return (*)(Device, uint64_t, EventSet);
using FnEventSetWait = Return (*)(EventSet, EventData*, uint32_t);
using FnEventSetFree = Return (*)(EventSet);
using FnLinkI32 = Return (*)(Device, uint32_t, int32_t*);  // link state, remote device type
using FnLinkU32 = Return (*)(Device, uint32_t, uint32_t*);
using FnLinkErrorCounter = Return (*)(Device, uint32_t, int32_t, uint64_t*);
using FnLinkRemotePci = Return (*)(Device, uint32_t, PciInfo*);
using FnFieldValues = Return (*)(Device, int32_t, FieldValue*);

}  // namespace xk::nvml
