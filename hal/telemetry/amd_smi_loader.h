// The AMD system-management library, opened at run time: its entry points resolved by name into one
// table, the library initialised for AMD GPUs, and the processor handle of every GPU collected.
//
// A missing library or required entry point fails the load with one readable reason; a missing
// optional entry point stays null, so every caller of an optional entry point tests it first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/telemetry/amd_smi_api.h"

namespace xk {

// The entry-point table. The first four are required; every other one may be null.
struct AmdSmiEntryPoints {
  amdsmi::FnInit amdsmi_init = nullptr;
  amdsmi::FnShutDown amdsmi_shut_down = nullptr;
  amdsmi::FnSocketHandles amdsmi_get_socket_handles = nullptr;
  amdsmi::FnProcessorHandles amdsmi_get_processor_handles = nullptr;
  amdsmi::FnAsicInfo amdsmi_get_gpu_asic_info = nullptr;
  amdsmi::FnBoardInfo amdsmi_get_gpu_board_info = nullptr;
  amdsmi::FnDeviceUuid amdsmi_get_gpu_device_uuid = nullptr;
  amdsmi::FnBdfId amdsmi_get_gpu_bdf_id = nullptr;
  amdsmi::FnVramInfo amdsmi_get_gpu_vram_info = nullptr;
  amdsmi::FnDriverInfo amdsmi_get_gpu_driver_info = nullptr;
  amdsmi::FnTempMetric amdsmi_get_temp_metric = nullptr;
  amdsmi::FnPowerInfo amdsmi_get_power_info = nullptr;
  amdsmi::FnPowerCapInfo amdsmi_get_power_cap_info = nullptr;
  amdsmi::FnClockInfo amdsmi_get_clock_info = nullptr;
  amdsmi::FnGpuActivity amdsmi_get_gpu_activity = nullptr;
  amdsmi::FnFanRpms amdsmi_get_gpu_fan_rpms = nullptr;
  amdsmi::FnTotalEccCount amdsmi_get_gpu_total_ecc_count = nullptr;
  amdsmi::FnEccEnabled amdsmi_get_gpu_ecc_enabled = nullptr;
  amdsmi::FnBadPageThreshold amdsmi_get_gpu_bad_page_threshold = nullptr;
  amdsmi::FnVirtualizationMode amdsmi_get_gpu_virtualization_mode = nullptr;
  amdsmi::FnPcieInfo amdsmi_get_pcie_info = nullptr;
};

// One loaded and initialised library. Devices made from it point into `api`, so it is destroyed
// after every one of them.
struct AmdSmiLibrary {
  AmdSmiLibrary() = default;
  AmdSmiLibrary(const AmdSmiLibrary&) = delete;
  AmdSmiLibrary& operator=(const AmdSmiLibrary&) = delete;
  // Shuts the library down when its initialisation had succeeded. The platform keeps a loaded
  // module for the life of the process, so nothing is unloaded.
  ~AmdSmiLibrary();

  std::string module;  // the name the library was loaded under; empty when none
  bool initialised = false;
  AmdSmiEntryPoints api;
  std::vector<amdsmi::Handle> processors;  // socket order, then processor order within a socket
};

// Where the AMD libraries are looked for. Production code loads the soname; a test names one
// absolute path instead (a relative name is refused, so the working directory is never searched).
struct AmdLibraryNames {
  std::vector<std::string> amd_smi{"libamd_smi.so"};
};
AmdLibraryNames& amdLibraryNames();

inline constexpr const char* kAmdSmiNotFound =
    "amdsmi library not found (libamd_smi.so) -- is the AMD software (ROCm) installed and an AMD GPU present?";

// Loads, resolves, initialises and enumerates. Every failure is a driver_error with one line of
// text, and leaves nothing initialised behind.
Result<std::unique_ptr<AmdSmiLibrary>> loadAmdSmiLibrary();

}  // namespace xk
