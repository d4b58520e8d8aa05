// The diagnostic document: what is known about a host that could not run checks, or whose run
// took the host down, as one JSON object stored as CBOR in a "*.diag.cbor" file. The results
// server takes the same bytes at /v1/diag.
//
//   {"contributor_id"?, "drivers": {"amd_driver", "cuda_runtime", "nvidia_driver", "nvidia_smi"?},
//    "error_class", "failure_contexts": [...], "gpus_probed": [...],
//    "host": {"arch", "cpu", "os", "os_version", "ram_gb"}, "host_health"?, "kind": "diagnostic",
//    "notes"?, "os_log"?, "redacted", "run": <run document or null>, "schema_version": "1.0",
//    "tool": {"built"?, "commit"?, "dirty"?, "name": "quenvale", "version"}}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "hal/telemetry/host_info.h"
#include "hal/telemetry/reading_state.h"

namespace xk {

// The likely cause a document names. Stored by its text; never renumber.
enum class ErrorClass : int32_t {
  gpu_not_enumerated = 0,
  driver_too_old = 1,
  ptx_jit_fail = 2,
  below_floor_arch = 3,
  no_kernel_image = 4,
  amd_kfd_permission = 5,
  amd_rocm_unsupported = 6,
  amdsmi_missing = 7,
  amd_windows_unsupported = 8,
  amd_windows_limited = 9,
  crashed = 10,
  host_crash = 11,
  ran_ok = 12,
  host_unstable = 13,
  no_gpu_present = 14,
  vendor_driver_not_bound = 15,
  device_stopped = 16,
  unknown = 17,
};

// "gpu-not-enumerated", ..., "host-crash", ...; "unknown" for unknown and any value out of range.
const char* errorClassName(ErrorClass error_class);

// How the operating system bound a display adapter to a driver.
enum class DriverBinding : uint8_t { unknown = 0, vendor = 1, generic = 2, foreign = 3, none = 4 };

// One display adapter of the operating system's list, or one card a compute stack probed.
struct DisplayAdapter {
  std::string source;  // "registry", "pci-scan", or the probing stack ("nvml", "hip", ...)
  std::string vendor;
  std::string model;
  std::string pci;  // "vvvv:dddd", lower-case hex
  std::string arch;
  int32_t cc_major = 0;
  int32_t cc_minor = 0;
  std::string uuid;
  std::string serial;
  bool enumerated = false;
  bool status_read = false;
  uint32_t problem_code = 0;
  bool has_install_date = false;
  int64_t install_date_unix = 0;
  bool binding_known = false;
  DriverBinding binding = DriverBinding::unknown;
  std::string bound_driver;
  std::string driver_inf;
  std::string instance_id;
  std::string generic_driver_desc;
};

// Everything a document tells about the host. A default record describes nothing.
struct DiagFacts {
  std::string os;
  std::string os_version;
  std::string cpu;
  int32_t ram_gb = 0;
  std::string arch;
  std::string nvidia_driver;
  std::string cuda_runtime;  // empty: the document writes the build's runtime
  std::string amd_driver;
  std::string nvidia_smi;
  std::vector<DisplayAdapter> adapters;
  bool quick_pass_ran = false;
  Status quick_pass_worst = Status::Inconclusive;
  std::vector<std::string> failure_contexts;
  std::string run_json;
  std::string os_log;
  HostEventCounts counts_total;
  HostEventCounts counts_since_card;
  bool since_card = false;
  int64_t card_epoch_unix = 0;
  ReadingState health_read = ReadingState::unavailable;
  // Where the host health was read when not from the event log: "journal" or "kernel ring buffer"
  // (the kernel's log, whose counts are the GPU drivers' resets and errors).
  std::string health_source;
  bool has_crash_epoch = false;
  int64_t crash_epoch_unix = 0;
  bool has_log_oldest = false;
  int64_t log_oldest_unix = 0;
  ErrorClass error_class = ErrorClass::unknown;
  std::string error_text;
  bool redact = false;
};

// The version stamp of a document, and who sends it. The desktop GUI fills only the version and the
// contributor id.
struct BuildInfo {
  std::string version;
  std::string commit;  // written when not empty
  std::string built;   // written when not empty
  bool dirty = false;  // written only when true
  std::string cuda_runtime;  // the runtime written when the facts carry none
  std::string contributor_id;  // written as "contributor_id" when not empty
};

// The five counters under their document keys; a counter that names a platform other than os is left
// out.
nlohmann::json hostEventCountsJson(const std::string& os, const HostEventCounts& counts);
// One adapter; a redacted record carries no uuid, serial, instance id or INF path.
nlohmann::json driverRecordJson(const DisplayAdapter& adapter, bool redact);
// The document as JSON text, indent 2; invalid UTF-8 in any text is replaced by U+FFFD and a run text
// that does not parse becomes null, so building never fails on content.
std::string buildDiagDocument(const BuildInfo& build, const DiagFacts& facts);
// The document's CBOR bytes: what a file holds and what the server receives.
Result<std::string> diagDocumentBytes(const BuildInfo& build, const DiagFacts& facts);
// Builds the document and writes its CBOR form through atomicReplace; the error is atomicReplace's.
Result<Unit> writeDiagDocument(const std::string& path, const BuildInfo& build, const DiagFacts& facts);
// The same as a new file that replaces no earlier document: a taken name gets "-2", "-3", ... before
// ".diag.cbor". Answers the path written.
Result<std::string> writeNewDiagDocument(const std::string& path, const BuildInfo& build, const DiagFacts& facts);

inline constexpr const char* kDiagSuffix = ".diag.cbor";

}  // namespace xk
