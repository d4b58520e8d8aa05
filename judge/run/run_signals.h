// The signal words of a run: short facts the judgement, the summaries and the specimen history share.
// Words: "in_progress", "crash", "miscompute", "xid_critical", "thermal_throttle",
// "thermal_dependent", "hot_fail_untested_cold", "vram_marginal", "vrm_marginal_flag", "driver_reset".
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

// "gemm", "sm-check", "sm-check-cold" and "burnin".
bool isComputeStep(const std::string& step);
// The card entry of a step shows wrong answers: a mismatch or failed-thread count above 0, or a Fail
// of a memory or compute step whose failure is not an execution failure.
bool showsMiscompute(const EntryView& entry, const std::string& module);
bool showsMiscompute(const nlohmann::json& entry, const std::string& module);
// showsMiscompute, or a Fail of any step whose failure is not an execution failure.
bool failedOnResults(const EntryView& entry, const std::string& module);
bool failedOnResults(const nlohmann::json& entry, const std::string& module);
// The run's failures point to a driver reset: a module whose cards did not execute beside another
// failed module, or a memory sweep with more mismatches than bits tested.
bool driverResetInferred(const RunView& run);

// The signal set of a run or of one card's view of it, in ascending byte order; empty for a
// document that is not an object.
std::set<std::string> collectSignals(const RunView& run);
// The same of a stored run document or card view (both hold "run" and "modules").
std::set<std::string> collectSignals(const nlohmann::json& document);

}  // namespace xk
