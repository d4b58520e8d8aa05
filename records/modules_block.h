// The "modules" array of a run document: one record per ModuleResult, with one per-GPU record per
// GpuModuleResult, and the readers that turn stored records back into results.
//
//   module record:  {"module", "per_gpu": [...], "seconds" (> 0), "stage" (non-empty), "status"}
//   per-GPU record: {"evidence" (non-empty), "failure": {"context", "kind"} or null,
//                    "fault_units" (non-empty), "gpu_index", "metrics": {...},
//                    "mismatches" (non-empty), "status"}
//   metric value:   a bare number, or {"load", "n", "sd", "thermal", "v", "w", "window"}
//
// A metric whose value is not a finite number is never stored: it is left out and the card's
// evidence names it, so a reader never takes a null for a measurement.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

// True exactly when the measurement is written as a bare number (see Measurement::plain).
bool isBareMeasurement(const Measurement& m);
// Two or more values in the sample series.
bool hasSampleSeries(const Measurement& m);
// The stored form of a measurement whose value is finite.
nlohmann::json measurementToJson(const Measurement& m);

nlohmann::json moduleResultToJson(const ModuleResult& result);

// The kind named exactly (case-sensitive) among unsupported, permission_denied, driver_error,
// cuda_error, timeout and crashed; every other text, "inconclusive" and "unknown" included,
// gives inconclusive.
FailureKind parseFailureKind(const std::string& name);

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
