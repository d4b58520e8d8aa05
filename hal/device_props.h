// Identity and capability facts of one card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/vendor.h"

namespace xk {

// Filled by the card's telemetry identity operation (identity fields) and by the GPU runtime
// readers (runtime fields). Default: vendor unknown, every text empty, every number 0, every
// optional absent. Field names are the run document's keys.
struct DeviceProps {
  Vendor vendor = kNoVendor;
  std::string model;
  std::string uuid;
  std::string serial;
  std::string pci_bus_id;
  uint32_t pci_device_id = 0;     // device id in the upper 16 bits, vendor id in the lower
  uint32_t pci_subsystem_id = 0;  // subsystem id upper, subsystem vendor id lower; 0 = unknown
  std::string board_subvendor;
  std::string vbios_version;
  std::string arch;
  std::string die;
  std::string compute_capability;  // "8.6"; NVIDIA cards only
  int32_t sm_count = 0;
  uint32_t cuda_cores = 0;
  uint32_t tensor_cores = 0;
  uint32_t rt_cores = 0;
  uint32_t tmu_count = 0;
  uint32_t rop_count = 0;
  bool unit_counts_known = false;  // a zero tensor or RT count is then a real zero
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

  bool operator==(const DeviceProps&) const = default;
};

}  // namespace xk
