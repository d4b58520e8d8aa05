#include "hal/sim/sim_machine_keys.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

namespace xk {

const KeyList& machineKeys() {
  static const KeyList keys = {"cards",   "clock_scale", "collective", "driver", "links",
                               "nvjpeg_library", "vulkan_cpu_device", "work_scale"};
  return keys;
}
const KeyList& cardKeys() {
  static const KeyList keys = {
      "clock_mhz",   "compute_capability", "counter_bits", "ecc",           "exec_timeout",     "faults",
      "fp16_tflops", "fp32_tflops",        "fp64_tflops",  "free_bytes",    "gfx",              "gigarays_per_s",
      "host_gbps",   "integrated",         "jpeg",         "l2_bytes",      "mem_bus_bits",     "mem_clock_mhz",
      "memory",      "memory_gbps",        "name",         "pci_bus_id",    "pci_device_id",    "pci_subsystem_id",
      "peer_gbps",   "ray_query",          "serial",       "sm_count",      "sm_ids",           "telemetry",
      "tensor_tflops", "unreached_sms",    "uuid",         "vbios",         "vendor",           "vram_bytes",
      "vram_type",   "vulkan"};
  return keys;
}
const KeyList& telemetryKeys() {
  static const KeyList keys = {
      "core_mv",          "default_limit_w",          "ecc_aggregate_corrected",    "ecc_aggregate_uncorrected",
      "ecc_corrected",    "ecc_uncorrected",          "fan_count",                  "fan_pct",
      "fan_rpm",          "graphics_mhz",             "hotspot_c",                  "load",
      "load_power_w",     "max_limit_w",              "memory_clocks",              "memory_lock",
      "memory_lock_offset_mhz", "memory_mhz",         "memory_plateau_c",           "memory_temp_c",
      "pcie_gen",         "pcie_max_gen",             "pcie_max_width",             "pcie_width",
      "plateau_c",        "power_brake",              "power_limit_w",              "power_w",
      "remap_failure",    "remap_pending",            "remapped_rows_correctable",  "remapped_rows_uncorrectable",
      "retired_pages_dbe", "retired_pages_sbe",       "retired_pending",            "script",
      "shutdown_c",       "slowdown_c",               "temperature_c",              "thermal_tau_s",
      "throttle_reasons", "util_pct",                 "xid"};
  return keys;
}
const KeyList& faultKeys() {
  static const KeyList keys = {"above_c", "address", "after_bytes", "after_calls", "after_s", "bit", "call",
                               "copy",    "every",       "factor",      "gbps",    "host",  "kernel",
                               "kind",    "locked_mhz",  "nth",         "peer",    "per_gib", "silent",
                               "site",    "sm",          "status",      "sticky",  "value", "word",
                               "word_bytes", "xor"};
  return keys;
}

namespace {

// Edits that turn a into b, letters compared without case.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string unknownKeyText(const nlohmann::json& o, const KeyList& known) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& key = it.key();
    const char* nearest = nullptr;
    size_t best = std::numeric_limits<size_t>::max();
    bool found = false;
    for (const char* k : known) {
      if (key == k) {
        found = true;
        break;
      }
      const size_t d = editDistance(key, k);
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    if (found) continue;
    // A key of any length is shown whole only up to a line's worth.
    const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
    return "unknown key \"" + shown + "\" (the nearest known key is \"" + nearest + "\")";
  }
  return "";
}

}  // namespace xk
