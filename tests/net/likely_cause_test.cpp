#include "net/likely_cause.h"

#include <gtest/gtest.h>

#include <functional>

namespace xk::likely_cause_test {
namespace {

DisplayAdapter record(const char* source, const char* vendor) {
  DisplayAdapter a;
  a.source = source;
  a.vendor = vendor;
  return a;
}

DisplayAdapter probedNvidia(int32_t major = 8, int32_t minor = 9) {
  DisplayAdapter a = record("nvml", "NVIDIA");
  a.cc_major = major;
  a.cc_minor = minor;
  return a;
}

DisplayAdapter bound(const char* source, const char* vendor, DriverBinding binding) {
  DisplayAdapter a = record(source, vendor);
  a.binding_known = true;
  a.binding = binding;
  return a;
}

DisplayAdapter withProblem(uint32_t code) {
  DisplayAdapter a = record("registry", "NVIDIA");
  a.status_read = true;
  a.problem_code = code;
  return a;
}

// A probed NVIDIA card whose quick pass passed; the logs were not read.
DiagFacts passedOnLinux() {
  DiagFacts f;
  f.os = "linux";
  f.adapters = {probedNvidia()};
  f.quick_pass_ran = true;
  f.quick_pass_worst = Status::Pass;
  return f;
}

// The same whose pass did not pass.
DiagFacts failedOnLinux() {
  DiagFacts f = passedOnLinux();
  f.quick_pass_worst = Status::Fail;
  return f;
}

void crashFilledLog(DiagFacts& f) {
  f.health_read = ReadingState::collected;
  f.counts_total.host_dirty_reboot_count = 9;
  f.counts_total.host_stop_error_count = 9;
  f.os_log = "BugCheck ... crash ... segfault";
}

TEST(LikelyCause, FirstRuleThatAppliesDecides) {
  struct Case {
    const char* what;
    std::function<DiagFacts()> facts;
    ErrorClass expected;
  };
  const Case cases[] = {
      {"a pass that passed", passedOnLinux, ErrorClass::ran_ok},
      {"the OS lists an NVIDIA card no stack reached",
       [] {
         DiagFacts f;
         f.adapters = {record("pci-scan", "NVIDIA")};
         return f;
       },
       ErrorClass::gpu_not_enumerated},
      {"an Intel-only machine has no GPU to enumerate",
       [] {
         DiagFacts f;
         f.adapters = {bound("pci-scan", "Intel", DriverBinding::vendor)};
         return f;
       },
       ErrorClass::no_gpu_present},
      {"no records at all", [] { return DiagFacts{}; }, ErrorClass::no_gpu_present},
      {"kfd and render",
       [] {
         DiagFacts f = failedOnLinux();
         f.error_text = "cannot open /dev/kfd: permission denied (not in group render)";
         return f;
       },
       ErrorClass::amd_kfd_permission},
      {"driver text over a crash-filled log",
       [] {
         DiagFacts f = failedOnLinux();
         crashFilledLog(f);
         f.error_text = "CUDA driver version is INSUFFICIENT for CUDA runtime version";
         f.failure_contexts = {"bandwidth: crash"};
         return f;
       },
       ErrorClass::driver_too_old},
      {"a failed PTX JIT compilation",
       [] {
         DiagFacts f = failedOnLinux();
         f.failure_contexts = {"gemm: PTX JIT compilation failed"};
         return f;
       },
       ErrorClass::ptx_jit_fail},
      {"ptx without jit names nothing by that rule",
       [] {
         DiagFacts f = passedOnLinux();
         f.failure_contexts = {"gemm: ptx assembly warning"};
         return f;
       },
       ErrorClass::ran_ok},
      {"an unprobed AMD card beside a probed NVIDIA card",
       [] {
         DiagFacts f = passedOnLinux();
         f.adapters.push_back(record("pci-scan", "AMD"));
         return f;
       },
       ErrorClass::amdsmi_missing},
      {"the same with the HIP runtime's answer",
       [] {
         DiagFacts f = passedOnLinux();
         f.adapters.push_back(record("pci-scan", "AMD"));
         f.error_text = "AMD (HIP runtime): hipErrorNoDevice";
         return f;
       },
       ErrorClass::amd_rocm_unsupported},
      {"the same on Windows, before any binding rule",
       [] {
         DiagFacts f = passedOnLinux();
         f.os = "windows";
         f.adapters.push_back(bound("registry", "AMD", DriverBinding::generic));
         return f;
       },
       ErrorClass::amd_windows_unsupported},
      {"AMD through HIP on Windows",
       [] {
         DiagFacts f = passedOnLinux();
         f.os = "windows";
         f.adapters = {record("hip", "AMD")};
         return f;
       },
       ErrorClass::amd_windows_limited},
      {"a probed card below compute capability 7.5",
       [] {
         DiagFacts f = passedOnLinux();
         f.adapters = {probedNvidia(7, 0)};
         return f;
       },
       ErrorClass::below_floor_arch},
      {"compute capability 7.5 is not below",
       [] {
         DiagFacts f = passedOnLinux();
         f.adapters = {probedNvidia(7, 5)};
         return f;
       },
       ErrorClass::ran_ok},
      {"no kernel image, in the event log too",
       [] {
         DiagFacts f = failedOnLinux();
         f.os_log = "no kernel image is available for execution on the device";
         return f;
       },
       ErrorClass::no_kernel_image},
      {"a crash in a failure text",
       [] {
         DiagFacts f = failedOnLinux();
         f.failure_contexts = {"bandwidth: Segmentation fault in the worker"};
         return f;
       },
       ErrorClass::crashed},
      {"a crash only in the event log is the host's history, not the class",
       [] {
         DiagFacts f = passedOnLinux();
         crashFilledLog(f);
         return f;
       },
       ErrorClass::ran_ok},
      {"a Warning pass falls through to the device rules",
       [] {
         DiagFacts f = passedOnLinux();
         f.quick_pass_worst = Status::Warning;
         f.adapters.push_back(bound("pci-scan", "NVIDIA", DriverBinding::generic));
         return f;
       },
       ErrorClass::vendor_driver_not_bound},
      {"problem code 43 stops the device",
       [] {
         DiagFacts f = failedOnLinux();
         f.adapters.push_back(withProblem(43));
         return f;
       },
       ErrorClass::device_stopped},
      {"problem code 22 (disabled) does not",
       [] {
         DiagFacts f = failedOnLinux();
         f.adapters.push_back(withProblem(22));
         return f;
       },
       ErrorClass::unknown},
      {"an Intel adapter's binding is not counted",
       [] {
         DiagFacts f = failedOnLinux();
         f.adapters.push_back(bound("pci-scan", "Intel", DriverBinding::foreign));
         return f;
       },
       ErrorClass::unknown},
      {"an NVIDIA adapter bound to nothing",
       [] {
         DiagFacts f = failedOnLinux();
         f.adapters.push_back(bound("pci-scan", "NVIDIA", DriverBinding::none));
         return f;
       },
       ErrorClass::vendor_driver_not_bound},
  };
  for (const Case& c : cases) EXPECT_EQ(errorClassName(classifyLikelyCause(c.facts())), errorClassName(c.expected)) << c.what;
}

TEST(LikelyCause, HostHistorySinceTheCardElseOverTheWholeLog) {
  struct Case {
    const char* what;
    bool read;
    bool since_card;
    HostEventCounts DiagFacts::*which;
    int32_t HostEventCounts::*counter;
    int32_t count;
    ErrorClass expected;
  };
  const Case cases[] = {
      {"one dirty reboot since the card", true, true, &DiagFacts::counts_since_card,
       &HostEventCounts::host_dirty_reboot_count, 1, ErrorClass::host_unstable},
      {"one stop error", true, true, &DiagFacts::counts_since_card, &HostEventCounts::host_stop_error_count, 1,
       ErrorClass::unknown},
      {"two stop errors", true, true, &DiagFacts::counts_since_card, &HostEventCounts::host_stop_error_count, 2,
       ErrorClass::host_unstable},
      {"one machine check over the whole log", true, false, &DiagFacts::counts_total,
       &HostEventCounts::host_machine_check_uncorrectable_count, 1, ErrorClass::host_unstable},
      {"one driver reset", true, false, &DiagFacts::counts_total, &HostEventCounts::host_driver_reset_count, 1,
       ErrorClass::unknown},
      {"GPU driver errors do not count", true, false, &DiagFacts::counts_total,
       &HostEventCounts::host_gpu_driver_error_count, 50, ErrorClass::unknown},
      {"reboots before the card do not count", true, true, &DiagFacts::counts_total,
       &HostEventCounts::host_dirty_reboot_count, 5, ErrorClass::unknown},
      {"logs not read", false, false, &DiagFacts::counts_total, &HostEventCounts::host_dirty_reboot_count, 5,
       ErrorClass::unknown},
  };
  for (const Case& c : cases) {
    DiagFacts f = failedOnLinux();
    f.health_read = c.read ? ReadingState::collected : ReadingState::unavailable;
    f.since_card = c.since_card;
    (f.*(c.which)).*(c.counter) = c.count;
    EXPECT_EQ(errorClassName(classifyLikelyCause(f)), errorClassName(c.expected)) << c.what;
  }
}

TEST(LikelyCause, ProbedSources) {
  for (const char* source : {"nvml", "hip", "nvidia-smi", "amdsmi", "amd-smi", "metal"})
    EXPECT_TRUE(isProbedSource(record(source, ""))) << source;
  for (const char* source : {"pci-scan", "registry", "NVML", ""})
    EXPECT_FALSE(isProbedSource(record(source, ""))) << source;
}

}  // namespace
}  // namespace xk::likely_cause_test
