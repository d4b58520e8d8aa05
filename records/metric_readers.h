// Small lenient readers of the metrics and members of a stored run document. None of them fails
// or throws: a value of the wrong type reads as absent.
#pragma once

#include <nlohmann/json.hpp>

#include "core/metric_value.h"

namespace xk {

// A flag metric is set unless it is missing, null, or reads as a finite number below 1.
bool metricFlagSet(const nlohmann::json& metrics, const char* key);
// The metric when it reads as a finite number above 0, else 0.
double positiveMetric(const nlohmann::json& metrics, const char* key);
// The card was put under load: "soak_s_sum" is present, or "performance_clean_flag" is set to 1 or more.
bool hasLoadEvidence(const nlohmann::json& metrics);
// The sustained FP32 heater rate in TFLOP/s: heater_fp32_work_tflop over hotspot_window_s (else
// over soak_s_sum); 0 for a matrix-instruction heater recipe or a divisor that is not above 0.
double heaterFp32Rate(const nlohmann::json& metrics);

}  // namespace xk
