// Small questions asked of module results, in memory or of a stored document's "modules" array.
//
// Run order, the severity of a whole run: 4 Fail; 3 a module that is neither Pass nor Fail and has an
// execution failure (driver_error, cuda_error, timeout, crashed) on one of its cards; 2 Warning;
// 1 Pass; 0 anything else (an Inconclusive module without execution failures, an unknown status).
// The highest rank over the modules gives the verdict: 4 Fail, 2 Warning, 1 Pass, 3 and 0
// Inconclusive. So a Pass module beside a plain Inconclusive one is a Pass run, while a Pass module
// beside a timed-out one is Inconclusive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

bool isExecutionFailure(FailureKind kind);
// A card's result carries a measurement: with an execution failure, exactly when it has metrics;
// otherwise when its status is Pass, Warning or Fail.
bool hasMeasurement(const GpuModuleResult& result);

// The rank of one module in the run order, and the verdict of a highest rank.
int runOrderRank(const ModuleResult& module);
Status runOrderVerdict(int rank);

Status worstModuleStatus(const std::vector<ModuleResult>& modules);
// Over readModuleArray of a document's "modules" value.
Status worstStatusOfModules(const nlohmann::json& modules);
// Fail stays Fail; everything else is Inconclusive.
Status failOrInconclusive(Status status);
struct GpuEntrySummary {
  int32_t measured = 0;        // card results that carry a measurement
  int32_t verify_skipped = 0;  // of those, with "verify_skipped_flag" above 0
  int32_t stage_ran = 0;       // of those, for which the step really exercised the card
  std::vector<std::string> modules;  // steps with a measured result, first seen first
  std::vector<int32_t> unstaged_gpus;  // ascending: cards measured but never exercised
};
GpuEntrySummary summarizeGpuResults(const std::vector<ModuleResult>& modules);
GpuEntrySummary summarizeGpuEntries(const nlohmann::json& modules);

struct ExecutionFailure {
  std::string module;
  int32_t gpu = -1;
  std::string context;
  bool vram_undertested = false;  // "vram_undertested_flag" above 0
  std::string kind;               // failureKindName
};
// For every module that is neither Pass nor Fail, each card result with an execution failure.
std::vector<ExecutionFailure> listExecutionFailures(const std::vector<ModuleResult>& modules);
std::vector<ExecutionFailure> executionFailures(const nlohmann::json& modules);


// The first cuda_error whose text holds a device-loss phrase: its card and "<step>: <text>".
struct DeviceLostFailure {
  int32_t gpu = -1;
  std::string text;
};
DeviceLostFailure findDeviceLostFailure(const std::vector<ModuleResult>& modules);

// The text a result that ran on a dead context begins with.
inline constexpr const char* kDriverResetPrefix = "driver reset mid-run";
// The first driver_error whose text begins with kDriverResetPrefix.
struct DriverResetFailure {
  int32_t gpu = -1;
  std::string previous_module;  // the step listed before the one holding the failure
  std::string module;
  std::string text;
};
DriverResetFailure findDriverResetFailure(const std::vector<ModuleResult>& modules);

// Whether a marker flag counts as raised. value is clamped (NaN, infinite, negative read 0).
// "telemetry_sane_flag" is raised when present at 0; any other flag when above 0, or when absent
// while its companion metric (a non-empty companion_key) is present.
bool metricFlagRaised(const std::string& flag_key, const std::string& companion_key, bool present, double value,
                      bool companion_present);

}  // namespace xk
