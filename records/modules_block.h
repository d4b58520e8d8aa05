// The "modules" array of a run document: one record per ModuleResult, with one per-GPU record per
// GpuModuleResult. The readers that turn stored records back into results are core/module_readers.h.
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

#include "core/module_readers.h"
#include "core/result.h"

namespace xk {

// True exactly when the measurement is written as a bare number (see Measurement::plain).
bool isBareMeasurement(const Measurement& m);
// Two or more values in the sample series.
bool hasSampleSeries(const Measurement& m);
// The stored form of a measurement whose value is finite.
nlohmann::json measurementToJson(const Measurement& m);

nlohmann::json moduleResultToJson(const ModuleResult& result);

}  // namespace xk
