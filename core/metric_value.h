// Lenient readers of numbers stored in a run document: card indexes and metric values. None of them
// fails or throws: a value of the wrong type reads as absent.
#pragma once

#include <nlohmann/json.hpp>

namespace xk {

// The member as an int when `value` is an object holding a number under `key` (a fraction is cut
// toward zero, the result clamped to the int range); the fallback otherwise (NaN included).
int jsonIntOr(const nlohmann::json& value, const char* key, int fallback);

// A metric in either stored form: a bare number, or an object whose "v" is a number. Writes `out`
// only when it reads; finiteness is the caller's test.
bool readMetricValue(const nlohmann::json& value, double& out);
// readMetricValue of metrics[key]; false when metrics is not an object or lacks the key.
bool readMetric(const nlohmann::json& metrics, const char* key, double& out);

}  // namespace xk
