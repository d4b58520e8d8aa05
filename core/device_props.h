// A card's identity and capability facts and its memory size: the part of a card's record that
// every check receives (see gpu_context.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vendor.h"

namespace xk {

// Memory type of a card. Values are stored in run documents; never renumber.
enum class VramType : int32_t {
  unknown = 0,
  GDDR5 = 1,
  GDDR6 = 2,
  GDDR6X = 3,
  GDDR7 = 4,
  HBM2 = 5,
  HBM2e = 6,
  HBM3 = 7,
  HBM3e = 8,
};

// What the telemetry "memory" operation answers.
struct MemoryInfo {
  uint64_t total_bytes = 0;            // 0 = not reported
  int32_t vram_type = 0;               // a VramType as the device reports it; 0 = unknown
  std::optional<uint64_t> free_bytes;  // absent when not read
};

// Identity fields come from the card's telemetry, runtime fields from the GPU runtime readers.
// A zero count or an empty text means "not known"; see unit_counts_known for the unit counts.
struct DeviceProps {
  Vendor vendor = kNoVendor;
  std::string model;
  std::string uuid;
  std::string serial;
  std::string pci_bus_id;          // as the telemetry gives it
  uint32_t pci_device_id = 0;      // device id << 16 | vendor id
  uint32_t pci_subsystem_id = 0;   // subsystem id << 16 | subsystem vendor id; 0 = unknown
  std::string board_subvendor;
  std::string vbios_version;
  std::string arch;
  std::string die;
  std::string compute_capability;  // "8.6"
  int32_t sm_count = 0;
  uint32_t cuda_cores = 0;
  uint32_t tensor_cores = 0;
  uint32_t rt_cores = 0;
  uint32_t tmu_count = 0;
  uint32_t rop_count = 0;
  bool unit_counts_known = false;  // a zero tensor/RT count is then a real zero
  uint32_t max_graphics_mhz = 0;
  uint32_t max_sm_mhz = 0;
  uint32_t max_mem_mhz = 0;
  uint64_t l2_cache_bytes = 0;
  uint32_t mem_bus_bits = 0;
  std::string board_part_number;
  std::string inforom_version;
  std::string brand;
  uint64_t bar1_bytes = 0;
  std::optional<bool> resizable_bar;
  bool wddm = false;
  bool display_active = false;
  std::optional<bool> integrated;
  std::optional<bool> host_native_atomics;
  std::optional<bool> pageable_host_page_tables;
  std::optional<int32_t> numa_node;
  uint64_t runtime_mem_bytes = 0;
};

// Values are stored in run documents; never renumber.
enum class MemoryTopology : int32_t { none = 0, dedicated = 1, coherent = 2, unified = 3 };

// From integrated and pageable_host_page_tables: integrated -> unified; otherwise pageable host
// page tables -> coherent, none -> dedicated; either flag unread -> none.
MemoryTopology memoryTopologyOf(const DeviceProps& props);
// "dedicated", "coherent", "unified"; "" for none and any other value.
const char* memoryTopologyName(MemoryTopology topology);
// The name compared lower-cased: "unified", "coherent", "dedicated"; anything else none.
MemoryTopology parseMemoryTopology(std::string_view name);
// An NVIDIA card whose host link is NVLink-C2C rather than PCIe: coherent memory, or unified
// memory on compute capability major > 11.
bool attachedByNvlinkC2c(const DeviceProps& props);

// What the run document records for resizable BAR: with a known BAR1 size, on when BAR1 covers at
// least half the memory (absent when the memory size is unknown); otherwise the runtime's answer.
std::optional<bool> recordedResizableBar(const DeviceProps& props, uint64_t total_bytes);

}  // namespace xk
