// Small helpers every check module is built from: the median and spread of a series, storing a
// metric under a condition or a parameterised name, the range test of published rates and the GB/s
// of a timed copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

using MetricMap = std::map<std::string, Measurement>;

// Every output a check compares is filled with this byte before the kernel runs; a word still made
// of it was never written, and is counted apart rather than compared as right or wrong.
inline constexpr uint8_t kUnwrittenOutputByte = 0x7F;
inline constexpr uint32_t kUnwrittenWord32 = 0x7F7F7F7Fu;
inline constexpr uint64_t kUnwrittenWord64 = 0x7F7F7F7F7F7F7F7FULL;

// Sorts ascending: the middle value of an odd count, the mean of the two middle values of an even
// count, 0 for an empty series.
double median(std::vector<double> values);

// Stores m under the catalog name of `metric_id` when `condition` holds (replacing an entry of that
// name); otherwise leaves the map untouched.
void setMetricIf(MetricMap& metrics, uint16_t metric_id, bool condition, Measurement m);

// Stores m under metricKey(stem, part) (a parameterised catalog name such as a precision's or a
// peer's), replacing an earlier value.
void setPrecisionMetric(MetricMap& metrics, uint8_t stem, const char* part, Measurement m);

// The sample standard deviation (divisor count - 1); -1 for fewer than two values.
double sampleStdDev(const std::vector<double>& values);

// True when value is NaN, below 0 or above max; max itself is inside.
bool outsideZeroToMax(double value, double max);

// A failed runtime call of a check: {cuda_error, "<call>: <error text>"}.
Error gpuCallError(GpuRuntime& rt, const char* call, int status);

// GB/s (10^9 bytes) of `bytes` moved in `ms` milliseconds; 0 when ms is not above 0.
double gbpsFromBytes(uint64_t bytes, double ms);

}  // namespace xk
