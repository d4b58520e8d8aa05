// The "host" block of a run document: the machine a run used.
//
//   {"ambient_c", "ambient_sensor", "ambient_source", "container": {"kind", "status"}, "cpu_arch",
//    "driver_version", "gpu_runtime", "gpu_runtime_version", "kernel", "kernel_log": {...},
//    "nvml_version", "os": "linux", "os_event_log": {"during_run", "recent", "status"},
//    "os_version", "vendor"}
//
// In a production run four version texts are coarsened; nothing else changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hal/telemetry/host_info.h"

namespace xk {

// The platform word of this build: the host block's "os" and the word that selects which rows of
// the host event counter table apply.
inline constexpr const char* kHostPlatform = "linux";

// One row of the host event counter table. A row applies on a platform when its platform text is
// empty or names that platform.
struct HostEventCounter {
  const char* key;
  const char* text_key;  // label of the count in reports
  const char* platform;
  int32_t HostEventCounts::*count;
};

inline constexpr HostEventCounter kHostEventCounters[] = {
    {"host_driver_reset_count", "pdf.sys.ev.tdr", "", &HostEventCounts::host_driver_reset_count},
    {"host_gpu_driver_error_count", "pdf.sys.ev.gpu_driver_error", "windows",
     &HostEventCounts::host_gpu_driver_error_count},
    {"host_dirty_reboot_count", "pdf.sys.ev.power41", "windows", &HostEventCounts::host_dirty_reboot_count},
    {"host_stop_error_count", "pdf.sys.ev.bugcheck", "windows", &HostEventCounts::host_stop_error_count},
    {"host_machine_check_uncorrectable_count", "pdf.sys.ev.whea", "windows",
     &HostEventCounts::host_machine_check_uncorrectable_count},
};

// Whether a counter row applies on this build's platform.
bool hostEventCounterApplies(const HostEventCounter& row);

// One integer per applicable counter row, under the row's key.
nlohmann::json hostEventsToJson(const HostEventCounts& counts);

// The text cut before its second "." ("555.85.01" -> "555.85"); unchanged with fewer than two.
std::string versionMajorMinor(std::string_view version);
// The text without a trailing " (build ...)" suffix and the spaces before it.
std::string stripBuildSuffix(std::string_view os_version);
// The release before the first "-", "+" or space, without its last "." part ("5.15.0-91-generic" -> "5.15").
std::string kernelRelease(std::string_view kernel);

// The run document's "host" block. Cards of a vendor the run did not test are listed under
// "cards_not_tested" ({"vendor", "count", "models"} per vendor), a key left out when there are none.
nlohmann::json hostToJson(const HostInfo& host, bool production);

}  // namespace xk
