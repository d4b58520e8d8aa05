// Readers of the stored "modules" array of a run document: per-GPU records back into results, the
// status and failure-kind words, and the list of metrics a record could not store. The writer is
// records/modules_block.h; both share the words and the evidence phrase below.
//
//   per-GPU record: {"evidence", "failure": {"context", "kind"} or null, "fault_units",
//                    "gpu_index", "metrics": {...}, "mismatches", "status"}
//
// Every reader is lenient: a member of the wrong type reads as absent; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

// "Pass" 0, "Warning" 1, "Fail" 2, "Inconclusive" 3, compared exactly; any other text gives none.
std::optional<Status> parseStatus(const std::string& text);
// Exactly "driver_error", "cuda_error", "timeout" and "crashed": the kinds of a card that could not
// run its check.
bool isExecutionFailureKind(const std::string& kind);
// The kind named exactly (case-sensitive) among unsupported, permission_denied, driver_error,
// cuda_error, timeout and crashed; every other text, "inconclusive" and "unknown" included,
// gives inconclusive.
FailureKind parseFailureKind(const std::string& name);

// A metric whose value is not a finite number is left out of "metrics" and named in the record's
// "evidence" after this phrase, the names joined by ", ".
inline constexpr const char* kUnmeasuredPhrase = "could not be measured (not a finite value): ";
// The names a record's evidence gives after kUnmeasuredPhrase (up to the next "; " or the end), in
// order; empty when the record is not an object or names none.
std::vector<std::string> unmeasuredMetricNames(const nlohmann::json& record);

// Status ("Pass", "Warning", "Fail", else Inconclusive) and failure kind (empty context) only.
GpuModuleResult readGpuStatusAndKind(const nlohmann::json& record);
// readGpuStatusAndKind of every element of a per_gpu array; anything else gives none.
std::vector<GpuModuleResult> readGpuStatuses(const nlohmann::json& per_gpu);
// Status, GPU index (-1 when absent), failure with its context, and every readable metric value
// as a bare measurement. Evidence, fault units and mismatches are not read.
GpuModuleResult readGpuResult(const nlohmann::json& record);
// Name, stage and per-GPU results; the status is the worst of the per-GPU statuses (the stored
// status is not read) and seconds stay 0.
ModuleResult readModuleResult(const nlohmann::json& record);
// A failed card whose failure is an execution failure (driver_error, cuda_error, timeout,
// crashed) and which has no metric.
bool entryLacksMeasurement(const nlohmann::json& record);
// The modules of one document; a card whose entry lacks a measurement counts as Inconclusive.
std::vector<ModuleResult> readModuleArray(const nlohmann::json& modules);
// The modules of several documents (texts that do not parse are skipped), joined by module name
// in order of first appearance, each with the worst status of its cards.
std::vector<ModuleResult> readModuleResults(const std::vector<std::string>& documents);

}  // namespace xk
