/*
 * Reduces the entries of a run to a small set of signal words. collectSignals makes one pass over
 * the steps, noting hot and cold failures in local flags, and derives the combined signals only
 * after the pass, when both sides are known. showsMiscompute supplies the test for wrong answers,
 * and driverResetInferred makes its own pass when the document does not already record a reset.
 * The flags are not kept per card, so an answer about one card needs that card's view as input.
 */
#include "judge/run/run_signals.h"

#include <algorithm>
#include <cctype>

#include "core/module_readers.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"
#include "modules/module_registry.h"

namespace xk {
namespace {

using nlohmann::json;

bool failedWithoutExecutionFailure(const EntryView& entry) {
  return entry.status == Status::Fail && !isExecutionFailureKind(entry.failure ? entry.failure->kind_word : "");
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool isComputeStep(const std::string& step) {
  return isStep(step, StepId::gemm) || isStep(step, StepId::sm_check) || isStep(step, StepId::sm_check_cold) ||
         isStep(step, StepId::burnin);
}

// A mismatch counter above 0 is enough for any step, whatever the entry's status. Without one,
// only a memory or compute step counts, and only when it failed for a reason other than execution.
bool showsMiscompute(const EntryView& entry, const std::string& module) {
  if (!entry.is_object) return false;
  for (const metric::Id id : {metric::verify_threads_failed_count, metric::verify_compute_units_failed_count,
                              metric::soak_exact_mismatches_count, metric::gemm_exact_mismatches_count}) {
    if (entry.metrics.number(id) > 0) return true;
  }
  return (isVramStep(module) || isComputeStep(module)) && failedWithoutExecutionFailure(entry);
}

bool showsMiscompute(const json& entry, const std::string& module) {
  return showsMiscompute(readEntryView(entry), module);
}

// Wider than showsMiscompute because the step name does not limit the second test: a failed nccl
// entry with no execution failure counts here even when its mismatch counters are 0.
bool failedOnResults(const EntryView& entry, const std::string& module) {
  return entry.is_object && (showsMiscompute(entry, module) || failedWithoutExecutionFailure(entry));
}

bool failedOnResults(const json& entry, const std::string& module) {
  return failedOnResults(readEntryView(entry), module);
}

bool driverResetInferred(const RunView& run) {
  // Both sets hold step names, not entries, so a step with a dead context on one card counts as
  // dead for all its cards.
  std::set<std::string> failed, dead;
  for (const StepView& module : run.steps) {
    const std::string& name = module.module;
    for (const EntryView& entry : module.entries) {
      if (!entry.is_object) continue;
      if (entry.status == Status::Fail) {
        failed.insert(name);
        const double mismatches = entry.metrics.number(metric::vram_sweep_mismatches_count);
        const double tested = entry.metrics.number(metric::vram_tested_bytes_sum);
        if (isStep(name, StepId::vram) && mismatches > 0 && tested > 0 && mismatches > tested * 0.125 * 8 * 64)
          return true;
      }
      // Lowercased because the two phrases below are searched in lower case. Entries of any status
      // are examined here, not just failed ones.
      const std::string context = lower(entry.failure ? entry.failure->context : std::string());
      if (context.find("did not execute") != std::string::npos || context.find("dead context") != std::string::npos) {
        dead.insert(name);
      }
    }
  }
  if (dead.empty()) return false;
  // A failed step outside the dead set is needed: if gemm did not execute and burnin failed in
  // another way, a reset is inferred; if gemm is the only failed step, it is not.
  return std::any_of(failed.begin(), failed.end(), [&](const std::string& m) { return !dead.count(m); });
}

std::set<std::string> collectSignals(const RunView& run) {
  std::set<std::string> signals;
  if (!run.is_object) return signals;
  const PartialView& partial = run.run.partial;
  // A run still in progress is not reported as a crash, even when it is also marked incomplete.
  if (partial.in_progress) {
    signals.insert("in_progress");
  } else if (partial.incomplete) {
    signals.insert("crash");
  }

  bool hot_fail = false, cold_fail = false, vram_hot_fail = false, vram_cold_fail = false;
  bool cold_compute_passed = false, vrm_marginal = false;
  // The start values 0 and 1 make the depth comparison fail when no cold memory pass was seen.
  double vram_clean_depth = 0, vram_first_failure = 1;
  for (const StepView& module : run.steps) {
    if (!module.is_object) continue;
    const std::string& name = module.module;
    const std::string& stage = module.stage;
    const bool loaded = isLoadedStep(name, stage);
    for (const EntryView& entry : module.entries) {
      if (!entry.is_object) continue;
      const EntryMetrics& metrics = entry.metrics;
      if (stage == "performance" && entry.status == Status::Pass) {
        if (isComputeStep(name)) cold_compute_passed = true;
        if (isVramStep(name)) {
          const double depth = metrics.has(metric::vram_soak_iterations_count)
                                   ? metrics.number(metric::vram_soak_iterations_count)
                                   : 1;
          // Keeps the deepest clean cold pass; a pass without an iteration count is worth depth 1.
          vram_clean_depth = std::max(vram_clean_depth, depth);
        }
      }
      if (showsMiscompute(entry, name)) {
        signals.insert("miscompute");
        if (loaded) {
          if (isVramStep(name)) {
            vram_hot_fail = true;
            vram_first_failure =
                std::max(vram_first_failure, metrics.number(metric::vram_soak_first_fail_iteration_code));
          } else {
            // Wrong answers in a stage that is neither loaded nor "performance" add "miscompute"
            // but set no hot or cold flag.
            hot_fail = true;
          }
        } else if (stage == "performance") {
          (isVramStep(name) ? vram_cold_fail : cold_fail) = true;
        }
      }
      if (metrics.number(metric::soak_vram_mismatches_count) > 0 ||
          metrics.number(metric::memory_window_vram_mismatches_count) > 0) {
        // These counters mark a hot memory failure whichever step carries them, and leave
        // vram_first_failure unchanged.
        vram_hot_fail = true;
      }
      if (stage == "stress" && metrics.number(metric::vrm_marginal_flag) > 0) vrm_marginal = true;
      if (metrics.number(metric::xid_critical_count_peak) > 0) signals.insert("xid_critical");
      if (metrics.number(metric::throttled_thermal_flag) > 0) signals.insert("thermal_throttle");
    }
  }
  // A cold failure rules both words out. Otherwise the choice depends on whether a compute step
  // passed in the performance stage.
  if (hot_fail && !cold_fail) signals.insert(cold_compute_passed ? "thermal_dependent" : "hot_fail_untested_cold");
  // The cold pass must have gone at least as deep as the hot failure: clean for 4 iterations and
  // first failing at 3 is marginal, but first failing at 6 is not, as the cold run never got that
  // far.
  if (vram_hot_fail && !vram_cold_fail && vram_clean_depth >= vram_first_failure) signals.insert("vram_marginal");
  if (vrm_marginal) signals.insert("vrm_marginal_flag");
  if (run.run.driver_reset_detected || driverResetInferred(run)) signals.insert("driver_reset");
  return signals;
}

std::set<std::string> collectSignals(const json& document) { return collectSignals(readRunView(document)); }

}  // namespace xk
