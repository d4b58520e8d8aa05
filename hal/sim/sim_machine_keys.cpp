/*
 * Holds the key names accepted at each level of a machine description and finds the first key of a
 * JSON object that is outside a given list. A caller picks the list that belongs to the object and
 * passes both to unknownKeyText, which returns a message, or an empty string when every key is
 * known. Only names at that one level are compared, so values go unchecked and a nested object
 * needs its own call with its own list.
 */
#include "hal/sim/sim_machine_keys.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/nearest_name.h"

namespace xk {

const KeyList& machineKeys() {
  // The list must be static: an initializer_list does not own its elements, and their array lives
  // only as long as the list it initialised. The same holds for the three lists below.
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
// "at_s" is absent here, so a script step checked against this list alone would have that key
// reported as unknown.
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
// One flat list covers all fault objects, so a match does not show that the key suits the fault's
// "kind".
const KeyList& faultKeys() {
  static const KeyList keys = {"above_c", "address", "after_bytes", "after_calls", "after_s", "bit", "call",
                               "copy",    "every",       "factor",      "gbps",    "host",  "kernel",
                               "kind",    "locked_mhz",  "nth",         "peer",    "per_gib", "silent",
                               "site",    "sm",          "status",      "sticky",  "value", "word",
                               "word_bytes", "xor"};
  return keys;
}

// Stops at the first unknown key, in nlohmann::json's sorted key order rather than the order of
// the text. A null or empty o gives no iterations and so an empty string; a non-empty array makes
// it.key() throw.
std::string unknownKeyText(const nlohmann::json& o, const KeyList& known) {
  const std::vector<std::string_view> names(known.begin(), known.end());
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& key = it.key();
    // The match is exact and case-sensitive, so "ECC" is refused for a card, though the suggestion
    // ignores case and names "ecc".
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    // A key of any length is shown whole only up to a line's worth.
    const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
    // The suggestion is sought with the full key; only the displayed text is cut, a 70-byte key
    // showing 64 bytes and "...".
    return "unknown key \"" + shown + "\" (the nearest known key is \"" + std::string(nearestName(key, names)) + "\")";
  }
  return "";
}

}  // namespace xk
