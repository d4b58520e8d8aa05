#include "net/likely_cause.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/vendor.h"

namespace xk {

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool holds(const std::string& text, std::string_view phrase) { return text.find(phrase) != std::string::npos; }

bool holdsAny(const std::string& text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (holds(text, p)) return true;
  }
  return false;
}

bool isNvidiaOrAmd(const DisplayAdapter& a) {
  const Vendor v = parseVendor(a.vendor);
  return v == Vendor::NVIDIA || v == Vendor::AMD;
}

bool isOsList(const DisplayAdapter& a) { return a.source == "pci-scan" || a.source == "registry"; }

// The problem codes of a device the operating system stopped (not merely disabled).
bool isStoppedCode(uint32_t code) { return code == 10 || code == 12 || code == 28 || code == 31 || code == 43; }

bool belowFloor(const DisplayAdapter& a) {
  return a.cc_major > 0 && (a.cc_major < 7 || (a.cc_major == 7 && a.cc_minor < 5));
}

bool unstable(const HostEventCounts& c) {
  return c.host_dirty_reboot_count >= 1 || c.host_stop_error_count >= 2 ||
         c.host_machine_check_uncorrectable_count >= 1 || c.host_driver_reset_count >= 2;
}

}  // namespace

bool isProbedSource(const DisplayAdapter& adapter) {
  for (const char* source : {"nvml", "hip", "nvidia-smi", "amdsmi", "amd-smi", "metal"}) {
    if (adapter.source == source) return true;
  }
  return false;
}

ErrorClass classifyLikelyCause(const DiagFacts& facts) {
  std::string t1 = facts.error_text;
  for (const std::string& context : facts.failure_contexts) t1 += "\n" + context;
  t1 = lowerCase(std::move(t1));
  const std::string t2 = t1 + "\n" + lowerCase(facts.os_log);

  bool listed = false, probed = false, amd_listed = false, amd_probed = false, amd_via_hip = false, below = false;
  for (const DisplayAdapter& a : facts.adapters) {
    const bool amd = parseVendor(a.vendor) == Vendor::AMD;
    const bool probing = isProbedSource(a);
    // Only an NVIDIA or AMD card the PCI scan sees counts as one no stack reached: an Intel adapter
    // has no compute stack here to reach it.
    if (a.source == "pci-scan" && isNvidiaOrAmd(a)) listed = true;
    probed = probed || probing;
    amd_listed = amd_listed || (amd && isOsList(a));
    amd_probed = amd_probed || (amd && probing);
    amd_via_hip = amd_via_hip || (amd && a.source == "hip");
    below = below || (probing && belowFloor(a));
  }
  const bool windows = facts.os == "windows";

  if (listed && !probed) return ErrorClass::gpu_not_enumerated;
  if (holds(t2, "kfd") && holds(t2, "render")) return ErrorClass::amd_kfd_permission;
  if (holdsAny(t2, {"driver version is insufficient", "insufficient driver"})) return ErrorClass::driver_too_old;
  if (holds(t2, "ptx") && holdsAny(t2, {"unsupported toolchain", "jit"})) return ErrorClass::ptx_jit_fail;
  if (windows && amd_via_hip) return ErrorClass::amd_windows_limited;
  const bool rocm_phrase = holdsAny(t2, {"no rocm-capable device", "hipsetdevice failed", "hiperrornodevice"});
  if (amd_listed && (rocm_phrase || !amd_probed)) {
    if (windows) return ErrorClass::amd_windows_unsupported;
    return rocm_phrase ? ErrorClass::amd_rocm_unsupported : ErrorClass::amdsmi_missing;
  }
  if (below) return ErrorClass::below_floor_arch;
  if (holds(t2, "no kernel image")) return ErrorClass::no_kernel_image;
  if (holdsAny(t1, {"segmentation fault", "segfault", "aborted", "crash"})) return ErrorClass::crashed;
  if (facts.quick_pass_ran && facts.quick_pass_worst == Status::Pass) return ErrorClass::ran_ok;

  bool any_gpu = false, stopped = false, unbound = false;
  for (const DisplayAdapter& a : facts.adapters) {
    any_gpu = any_gpu || isProbedSource(a) || isNvidiaOrAmd(a);
    if (!isNvidiaOrAmd(a)) continue;
    stopped = stopped || (a.status_read && isStoppedCode(a.problem_code));
    unbound = unbound || (a.binding_known && (a.binding == DriverBinding::generic ||
                                              a.binding == DriverBinding::foreign || a.binding == DriverBinding::none));
  }
  if (!any_gpu) return ErrorClass::no_gpu_present;
  if (stopped) return ErrorClass::device_stopped;
  if (unbound) return ErrorClass::vendor_driver_not_bound;
  if (facts.health_read != ReadingState::collected) return ErrorClass::unknown;
  if (unstable(facts.since_card ? facts.counts_since_card : facts.counts_total)) return ErrorClass::host_unstable;
  return ErrorClass::unknown;
}

}  // namespace xk
