/*
 * Reduces a run document to a set of signal words. collectSignals walks the entries once; some
 * words are raised on the spot, while others need the whole run, because they compare failures
 * under load with results from the "performance" stage. showsMiscompute is the test per entry that
 * feeds this comparison. driverResetInferred makes its own walk, since a reset shows only in how
 * the failures of different steps relate.
 */
#include "judge/run_signals.h"

#include <algorithm>
#include <cctype>

#include "core/module_readers.h"
#include "judge/run_readers.h"
#include "modules/module_registry.h"

namespace xk {
namespace {

using nlohmann::json;

// Only a real JSON true counts; a missing key, the number 1 or the text "true" gives false.
bool boolMember(const json& v, const char* key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// A Fail whose kind is an execution failure says the step did not run properly, not that it
// computed a wrong result, so it is left out.
bool failedWithoutExecutionFailure(const json& entry) {
  return stringMember(entry, "status") == "Fail" &&
         !isExecutionFailureKind(stringMember(objectMember(entry, "failure"), "kind"));
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, so a byte above 127 has to go through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool isComputeStep(const std::string& step) {
  return isStep(step, StepId::gemm) || isStep(step, StepId::sm_check) || isStep(step, StepId::sm_check_cold) ||
         isStep(step, StepId::burnin);
}

// A positive mismatch counter is enough on any step and with any status, so a "Pass" entry with
// one gemm mismatch counts. Without a counter, only a result failure on a memory or compute step
// does.
bool showsMiscompute(const json& entry, const std::string& module) {
  if (!entry.is_object()) return false;
  const json& metrics = objectMember(entry, "metrics");
  for (const char* key : {"verify_threads_failed_count", "verify_compute_units_failed_count",
                          "soak_exact_mismatches_count", "gemm_exact_mismatches_count"}) {
    if (metricNumber(metrics, key) > 0) return true;
  }
  return (isVramStep(module) || isComputeStep(module)) && failedWithoutExecutionFailure(entry);
}

bool failedOnResults(const json& entry, const std::string& module) {
  return entry.is_object() && (showsMiscompute(entry, module) || failedWithoutExecutionFailure(entry));
}

bool driverResetInferred(const json& document) {
  std::set<std::string> failed, dead;
  for (const json& module : arrayMember(document, "modules")) {
    if (!module.is_object()) continue;
    const std::string name = stringMember(module, "module");
    for (const json& entry : arrayMember(module, "per_gpu")) {
      if (!entry.is_object()) continue;
      if (stringMember(entry, "status") == "Fail") {
        failed.insert(name);
        const json& metrics = objectMember(entry, "metrics");
        const double mismatches = metricNumber(metrics, "vram_sweep_mismatches_count");
        const double tested = metricNumber(metrics, "vram_tested_bytes_sum");
        // The factors multiply to 64, so 1024 tested bytes need more than 65536 mismatches. Such a
        // count settles the answer at once, without any step marked dead.
        if (isStep(name, StepId::vram) && mismatches > 0 && tested > 0 && mismatches > tested * 0.125 * 8 * 64)
          return true;
      }
      const std::string context = lower(stringMember(objectMember(entry, "failure"), "context"));
      if (context.find("did not execute") != std::string::npos || context.find("dead context") != std::string::npos) {
        dead.insert(name);
      }
    }
  }
  if (dead.empty()) return false;
  // Some step must have failed without being among the dead ones. Failed {vram, gemm} with dead
  // {gemm} gives true through vram; failed {gemm} with dead {gemm} gives false.
  return std::any_of(failed.begin(), failed.end(), [&](const std::string& m) { return !dead.count(m); });
}

std::set<std::string> collectSignals(const json& document) {
  std::set<std::string> signals;
  if (!document.is_object()) return signals;
  const json& run = objectMember(document, "run");
  const json& partial = objectMember(run, "partial");
  // A run still in progress is never also reported as a crash, even if it is marked incomplete.
  if (boolMember(partial, "in_progress")) {
    signals.insert("in_progress");
  } else if (boolMember(partial, "incomplete")) {
    signals.insert("crash");
  }

  bool hot_fail = false, cold_fail = false, vram_hot_fail = false, vram_cold_fail = false;
  bool cold_compute_passed = false, vrm_marginal = false;
  // These starting values keep "vram_marginal" off when no memory step passed in the performance
  // stage: depth 0 does not reach 1. A pass without an iteration count has depth 1 and just
  // reaches it.
  double vram_clean_depth = 0, vram_first_failure = 1;
  for (const json& module : arrayMember(document, "modules")) {
    if (!module.is_object()) continue;
    const std::string name = stringMember(module, "module");
    const std::string stage = stringMember(module, "stage");
    const bool loaded = isLoadedStep(name, stage);
    for (const json& entry : arrayMember(module, "per_gpu")) {
      if (!entry.is_object()) continue;
      const json& metrics = objectMember(entry, "metrics");
      if (stage == "performance" && stringMember(entry, "status") == "Pass") {
        if (isComputeStep(name)) cold_compute_passed = true;
        if (isVramStep(name)) {
          const double depth =
              hasMember(metrics, "vram_soak_iterations_count") ? metricNumber(metrics, "vram_soak_iterations_count") : 1;
          vram_clean_depth = std::max(vram_clean_depth, depth);
        }
      }
      if (showsMiscompute(entry, name)) {
        signals.insert("miscompute");
        if (loaded) {
          if (isVramStep(name)) {
            vram_hot_fail = true;
            // The latest first failure is kept, so the clean depth must reach it. A clean pass of
            // 3 iterations says nothing about a failure first seen at iteration 5; one of 5
            // iterations does.
            vram_first_failure = std::max(vram_first_failure, metricNumber(metrics, "vram_soak_first_fail_iteration_code"));
          } else {
            hot_fail = true;
          }
        } else if (stage == "performance") {
          (isVramStep(name) ? vram_cold_fail : cold_fail) = true;
        }
      }
      // Memory mismatches counted within another step mark a hot memory failure whatever the
      // stage, but do not raise "miscompute" by themselves.
      if (metricNumber(metrics, "soak_vram_mismatches_count") > 0 ||
          metricNumber(metrics, "memory_window_vram_mismatches_count") > 0) {
        vram_hot_fail = true;
      }
      if (stage == "stress" && metricNumber(metrics, "vrm_marginal_flag") > 0) vrm_marginal = true;
      if (metricNumber(metrics, "xid_critical_count_peak") > 0) signals.insert("xid_critical");
      if (metricNumber(metrics, "throttled_thermal_flag") > 0) signals.insert("thermal_throttle");
    }
  }
  // Decided after the loop because a cold failure in a later module cancels the signal. Without a
  // cold compute pass to compare with, heat cannot be named as the cause, hence the second word.
  if (hot_fail && !cold_fail) signals.insert(cold_compute_passed ? "thermal_dependent" : "hot_fail_untested_cold");
  if (vram_hot_fail && !vram_cold_fail && vram_clean_depth >= vram_first_failure) signals.insert("vram_marginal");
  if (vrm_marginal) signals.insert("vrm_marginal_flag");
  if (boolMember(run, "driver_reset_detected") || driverResetInferred(document)) signals.insert("driver_reset");
  return signals;
}

}  // namespace xk
