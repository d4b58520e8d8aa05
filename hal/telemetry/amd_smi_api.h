// The binary interface of the AMD system-management library as this program uses it: status codes,
// the records its entry points fill and the entry point signatures. The library is never linked;
// these declarations describe what `loadAmdSmiLibrary` resolves by name. Layouts are the library's
// C ABI on x86-64 (natural alignment); only the fields the backend names are read. Every record
// ends in reserved room, so a library that writes a somewhat longer record never writes past ours.
#pragma once

#include <cstdint>

namespace xk::amdsmi {

using Status = int32_t;         // 0 success
using Handle = void*;           // opaque socket or processor handle
inline constexpr Status kSuccess = 0;
inline constexpr Status kNotSupported = 2;
inline constexpr Status kNoPermission = 10;

inline constexpr uint64_t kInitAmdGpus = 2;  // the init flag that selects AMD GPUs
inline constexpr uint32_t kTextLength = 256;

// Sensors of the temperature query, and its "current value" metric.
inline constexpr int32_t kTempEdge = 0;
inline constexpr int32_t kTempHotspot = 1;
inline constexpr int32_t kTempMemory = 2;
inline constexpr int32_t kTempCurrent = 0;
// Clock domains of the clock query.
inline constexpr int32_t kClockGraphics = 0;
inline constexpr int32_t kClockMemory = 4;
// Memory types of the VRAM record.
inline constexpr int32_t kVramHbm2 = 2;
inline constexpr int32_t kVramHbm2e = 3;
inline constexpr int32_t kVramHbm3 = 4;
inline constexpr int32_t kVramGddr6 = 22;
// Virtualization modes.
inline constexpr int32_t kVirtUnknown = 0;
inline constexpr int32_t kVirtBareMetal = 1;
inline constexpr int32_t kVirtHost = 2;
inline constexpr int32_t kVirtGuest = 3;
inline constexpr int32_t kVirtPassthrough = 4;

struct AsicInfo {
  char market_name[kTextLength];
  uint32_t vendor_id;
  char vendor_name[kTextLength];
  uint32_t subvendor_id;
  uint64_t device_id;
  uint32_t rev_id;
  char asic_serial[kTextLength];
  uint32_t oam_id;
  uint32_t num_of_compute_units;
  uint64_t target_graphics_version;
  uint32_t reserved[64];
};

struct BoardInfo {
  char model_number[kTextLength];
  char product_serial[kTextLength];
  char fru_id[kTextLength];
  char product_name[kTextLength];
  char manufacturer_name[kTextLength];
  uint32_t reserved[64];
};

struct DriverInfo {
  char driver_version[kTextLength];
  char driver_date[kTextLength];
  char driver_name[kTextLength];
  uint32_t reserved[64];
};

struct VramInfo {
  int32_t vram_type;
  int32_t vram_vendor;
  uint64_t vram_size;  // MiB
  uint32_t vram_bit_width;
  uint32_t reserved[64];
};

struct PowerInfo {
  uint64_t socket_power;          // W
  uint32_t current_socket_power;  // W
  uint32_t average_socket_power;  // W
  uint64_t gfx_voltage;
  uint64_t soc_voltage;
  uint64_t mem_voltage;
  uint32_t power_limit;  // W, or µW on some library versions
  uint32_t reserved[64];
};

struct PowerCapInfo {
  uint64_t power_cap;
  uint64_t default_power_cap;
  uint64_t dpm_cap;
  uint64_t min_power_cap;
  uint64_t max_power_cap;
  uint64_t reserved[64];
};

struct ClockInfo {
  uint32_t clk;  // MHz
  uint32_t min_clk;
  uint32_t max_clk;
  uint8_t clk_locked;
  uint8_t clk_deep_sleep;
  uint32_t reserved[64];
};

struct EngineUsage {
  uint32_t gfx_activity;  // percent
  uint32_t umc_activity;
  uint32_t mm_activity;
  uint32_t reserved[64];
};

struct ErrorCount {
  uint64_t correctable_count;
  uint64_t uncorrectable_count;
  uint64_t deferred_count;
  uint64_t reserved[64];
};

struct PcieInfo {
  struct {
    uint16_t max_pcie_width;
    uint32_t max_pcie_speed;
    uint32_t pcie_interface_version;
    int32_t slot_type;
    uint64_t reserved[10];
  } pcie_static;
  struct {
    uint16_t pcie_width;
    uint32_t pcie_speed;
    uint32_t pcie_bandwidth;
    uint64_t pcie_replay_count;
    uint64_t pcie_l0_to_recovery_count;
    uint64_t pcie_replay_roll_over_count;
    uint64_t pcie_nak_sent_count;
    uint64_t pcie_nak_received_count;
    uint64_t reserved[64];
  } pcie_metric;
  uint64_t reserved[32];
};

using FnInit = Status (*)(uint64_t flags);
using FnShutDown = Status (*)();
using FnSocketHandles = Status (*)(uint32_t* count, Handle* sockets);
using FnProcessorHandles = Status (*)(Handle socket, uint32_t* count, Handle* processors);
using FnAsicInfo = Status (*)(Handle, AsicInfo*);
using FnBoardInfo = Status (*)(Handle, BoardInfo*);
using FnDeviceUuid = Status (*)(Handle, uint32_t* length, char* uuid);
using FnBdfId = Status (*)(Handle, uint64_t* bdf);
using FnVramInfo = Status (*)(Handle, VramInfo*);
using FnDriverInfo = Status (*)(Handle, DriverInfo*);
using FnTempMetric = Status (*)(Handle, int32_t sensor, int32_t metric, int64_t* value);
using FnPowerInfo = Status (*)(Handle, PowerInfo*);
using FnPowerCapInfo = Status (*)(Handle, uint32_t sensor, PowerCapInfo*);
using FnClockInfo = Status (*)(Handle, int32_t clock, ClockInfo*);
using FnGpuActivity = Status (*)(Handle, EngineUsage*);
using FnFanRpms = Status (*)(Handle, uint32_t fan, int64_t* speed);
using FnTotalEccCount = Status (*)(Handle, ErrorCount*);
using FnEccEnabled = Status (*)(Handle, uint64_t* enabled_blocks);
using FnBadPageThreshold = Status (*)(Handle, uint32_t* threshold);
using FnVirtualizationMode = Status (*)(Handle, int32_t* mode);
using FnPcieInfo = Status (*)(Handle, PcieInfo*);

}  // namespace xk::amdsmi
