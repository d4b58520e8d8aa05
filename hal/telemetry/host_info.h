// What the program knows about the host machine, filled by the telemetry session and the inventory probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/vendor.h"
#include "hal/telemetry/reading_state.h"

namespace xk {

struct AmbientReading {
  double ambient_c = 0;
  std::string ambient_source;
  std::string ambient_sensor;  // empty when the source names no sensor
};

struct HostEventCounts {
  int32_t host_driver_reset_count = 0;
  int32_t host_gpu_driver_error_count = 0;
  int32_t host_dirty_reboot_count = 0;
  int32_t host_stop_error_count = 0;
  int32_t host_machine_check_uncorrectable_count = 0;
};

// The counts mean something only when state is collected.
struct OsEventLog {
  ReadingState state = ReadingState::not_supported;
  HostEventCounts recent;
  HostEventCounts during_run;
};

struct ContainerInfo {
  ReadingState state = ReadingState::not_supported;
  std::string kind;  // meaningful when state is collected
};

// The host's kernel/driver log as captured for Xid detection.
struct KernelLog {
  std::vector<std::string> lines;
  ReadingState state = ReadingState::not_supported;
  std::string source;
  std::string errno_text;  // the system error of a failed read
  std::string reason;      // why the log is not available
  bool truncated = false;  // the capture hit its line limit
};

// Cards discovery saw of a vendor the run does not test (the run tests one vendor's cards).
struct CardsNotTested {
  Vendor vendor = kNoVendor;
  std::vector<std::string> models;  // one entry per card, in the vendor's enumeration order
};

struct HostInfo {
  Vendor vendor = kNoVendor;  // the session's vendor; also the fallback vendor of an unidentified card
  std::string driver_version;
  std::string nvml_version;
  std::optional<AmbientReading> ambient;  // only when collected
  OsEventLog os_event_log;
  std::string os_version;
  std::string kernel;
  std::string cpu_arch;
  ContainerInfo container;
  std::string gpu_runtime;          // "cuda" or "hip"
  std::string gpu_runtime_version;  // "major.minor"
  KernelLog kernel_log;
  bool mock_host = false;  // a mock machine: the probe reads no host facts
  std::string runtime_note;  // why the GPU runtime listed no usable device
  std::vector<CardsNotTested> cards_not_tested;
};

}  // namespace xk
