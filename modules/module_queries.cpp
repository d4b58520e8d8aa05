/*
 * Reduces the per-card results of a run to one verdict, a set of counts and the failures worth
 * naming. The functions over ModuleResult hold the rules, and those taking JSON convert the array
 * and call them, so stored and live results are judged alike. No state is kept between calls, but
 * module order matters where the first match or the preceding step is reported.
 */
#include "modules/module_queries.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/module_readers.h"
#include "modules/stage_catalog.h"

namespace xk {

bool isExecutionFailure(FailureKind kind) {
  return kind == FailureKind::driver_error || kind == FailureKind::cuda_error || kind == FailureKind::timeout ||
         kind == FailureKind::crashed;
}

namespace {

bool hasExecutionFailure(const GpuModuleResult& result) {
  return result.failure && isExecutionFailure(result.failure->kind);
}

// A missing metric counts as not above 0.
bool metricAbove0(const GpuModuleResult& result, const std::string& key) {
  const std::optional<double> v = findMetricValue(result, key);
  return v && *v > 0;
}

}  // namespace

bool hasMeasurement(const GpuModuleResult& result) {
  // The failure is looked at before the status: a timed-out card without metrics has no
  // measurement even if its status says Warning.
  if (hasExecutionFailure(result)) return !result.metrics.empty();
  return result.status == Status::Pass || result.status == Status::Warning || result.status == Status::Fail;
}

int runOrderRank(const ModuleResult& module) {
  // Pass and Fail are settled before any card is examined, so an execution failure on a card does
  // not change the rank of a Pass module.
  switch (module.status) {
    case Status::Fail:
      return 4;
    case Status::Pass:
      return 1;
    default:
      break;
  }
  // Tested ahead of Warning, so a Warning module with a crashed card ranks 3 and not 2.
  if (std::any_of(module.per_gpu.begin(), module.per_gpu.end(), hasExecutionFailure)) return 3;
  return module.status == Status::Warning ? 2 : 0;
}

Status runOrderVerdict(int rank) {
  switch (rank) {
    case 4:
      return Status::Fail;
    case 2:
      return Status::Warning;
    case 1:
      return Status::Pass;
    default:
      return Status::Inconclusive;
  }
}

Status worstModuleStatus(const std::vector<ModuleResult>& modules) {
  // Starting at 0 makes an empty list Inconclusive. Ranks 1, 3 and 2 give 3, also Inconclusive;
  // adding a Fail gives 4.
  int rank = 0;
  for (const ModuleResult& m : modules) rank = std::max(rank, runOrderRank(m));
  return runOrderVerdict(rank);
}

Status worstStatusOfModules(const nlohmann::json& modules) { return worstModuleStatus(readModuleArray(modules)); }

Status failOrInconclusive(Status status) { return status == Status::Fail ? Status::Fail : Status::Inconclusive; }

GpuEntrySummary summarizeGpuResults(const std::vector<ModuleResult>& modules) {
  GpuEntrySummary summary;
  // Sets hold each card once however many steps measured it, and iterate in ascending order, which
  // gives unstaged_gpus its order.
  std::set<int32_t> noted, staged;
  for (const ModuleResult& m : modules) {
    for (const GpuModuleResult& r : m.per_gpu) {
      if (!hasMeasurement(r)) continue;
      ++summary.measured;
      noted.insert(r.gpu_index);
      if (metricAbove0(r, "verify_skipped_flag")) ++summary.verify_skipped;
      // One step that exercised the card is enough to keep it out of unstaged_gpus.
      if (stageRan(m.module, r.metrics)) {
        ++summary.stage_ran;
        staged.insert(r.gpu_index);
      }
      // Searched linearly because the list keeps first-seen order, which a set would lose.
      if (std::find(summary.modules.begin(), summary.modules.end(), m.module) == summary.modules.end()) {
        summary.modules.push_back(m.module);
      }
    }
  }
  // Cards 0, 1 and 2 measured with 0 and 2 staged leave 1.
  for (int32_t gpu : noted) {
    if (!staged.count(gpu)) summary.unstaged_gpus.push_back(gpu);
  }
  return summary;
}

GpuEntrySummary summarizeGpuEntries(const nlohmann::json& modules) {
  return summarizeGpuResults(readModuleArray(modules));
}

std::vector<ExecutionFailure> listExecutionFailures(const std::vector<ModuleResult>& modules) {
  std::vector<ExecutionFailure> failures;
  for (const ModuleResult& m : modules) {
    // The same exclusion as in runOrderRank, which considers execution failures only for modules
    // that neither passed nor failed.
    if (m.status == Status::Pass || m.status == Status::Fail) continue;
    for (const GpuModuleResult& r : m.per_gpu) {
      if (!hasExecutionFailure(r)) continue;
      failures.push_back(ExecutionFailure{m.module, r.gpu_index, r.failure->context,
                                          metricAbove0(r, "vram_undertested_flag"), failureKindName(r.failure->kind)});
    }
  }
  return failures;
}

std::vector<ExecutionFailure> executionFailures(const nlohmann::json& modules) {
  return listExecutionFailures(readModuleArray(modules));
}

DeviceLostFailure findDeviceLostFailure(const std::vector<ModuleResult>& modules) {
  for (const ModuleResult& m : modules) {
    for (const GpuModuleResult& r : m.per_gpu) {
      if (r.failure && isDeviceLostError(*r.failure))
        return DeviceLostFailure{r.gpu_index, m.module + ": " + r.failure->context};
    }
  }
  // No match is signalled by the defaults: card -1 and an empty text.
  return {};
}

DriverResetFailure findDriverResetFailure(const std::vector<ModuleResult>& modules) {
  std::string previous;
  for (const ModuleResult& m : modules) {
    for (const GpuModuleResult& r : m.per_gpu) {
      // rfind with position 0 can match only at the start, so the prefix appearing later in the
      // text does not count.
      if (r.failure && r.failure->kind == FailureKind::driver_error &&
          r.failure->context.rfind(kDriverResetPrefix, 0) == 0) {
        return DriverResetFailure{r.gpu_index, previous, m.module, r.failure->context};
      }
    }
    // Updated only after all cards of the module, so previous names an earlier step, and stays
    // empty if the first module holds the failure.
    previous = m.module;
  }
  return {};
}

bool metricFlagRaised(const std::string& flag_key, const std::string& companion_key, bool present, double value,
                      bool companion_present) {
  // The clamp runs before both rules, so a present telemetry_sane_flag of NaN or -1 reads 0 and
  // counts as raised, while the same value leaves another flag down.
  if (!std::isfinite(value) || value < 0) value = 0;
  // Returns here whatever the companion says: an absent telemetry_sane_flag is not raised.
  if (flag_key == "telemetry_sane_flag") return present && value == 0;
  return value > 0 || (!present && !companion_key.empty() && companion_present);
}

}  // namespace xk
