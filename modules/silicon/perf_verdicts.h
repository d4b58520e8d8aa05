// Whether the rates of a peak-rate sweep may be published, the texts that explain why not, the
// card's final status, and two checks on the board power after the sweep: a gate that withdraws
// rates measured while the card drew almost no power, and a check that a board at its power limit
// also heated its die. Rates that a failed or impossible sweep produced are no evidence about the
// card: no rate key is published and `performance_noexec_flag` marks the card as not measured.
// The status is Pass or Inconclusive, never Fail or Warning. Nothing here calls a GPU runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace xk {

// One precision's row of a sweep.
struct PrecisionRate {
  std::string precision;  // the plan entry's name, such as "fp16"
  double rate = 0;        // TFLOP/s or TOPS; 0 when not measured
  std::string error;      // the precision's first failure; empty when none
  int32_t error_code = 0; // 1: the card's memory could not be allocated; 0: any other failure
};

// "<precision> <error>" for every row with an error, joined with "; ".
std::string failedPrecisionList(const std::vector<PrecisionRate>& rows);
// What to do before re-testing: free memory (any row failed on memory), then a device reset (any
// row failed otherwise), joined with "; ".
std::string retestAdvice(const std::vector<PrecisionRate>& rows);
// Why the rates are withdrawn: a precision failed beside rated ones, or fp64 above 1.5 x fp16;
// empty when they stand.
std::string suppressionText(const std::vector<PrecisionRate>& rows);
// Why no rate was published when no precision produced one; empty when nothing explains it.
std::string noRateText(const std::vector<PrecisionRate>& rows);
// The failed power re-runs and how to measure their power; empty when none failed.
std::string powerRerunFailureText(const std::vector<PrecisionRate>& rows);

// False when the rates must be suppressed (the evidence then holds why and the noexec flag is
// set); true otherwise. With no rate at all (and not stopped) the noexec flag is set and an empty
// evidence explains it.
bool validatePerfRates(GpuModuleResult& result, const std::vector<PrecisionRate>& rows, bool stopped);

// A sweep that ended before measuring anything: the noexec flag and "perf rates not measured: "
// + reason as the evidence.
void markPerfNotMeasured(GpuModuleResult& result, const std::string& reason);

// The card's final status, after all keys are written: Pass when a rate key stands and no noexec
// flag; otherwise Inconclusive with an explanation and, unless stopped by the operator, the
// failure "the perf sweep produced no credible result on this card".
void markPerfNoRate(GpuModuleResult& result, bool stopped);

// Withdraws every rate key (and its spread, repeat, discarded-window and skipped-dimension keys)
// when the mean board power stayed below a quarter of the limit while rates were published;
// true when it did.
bool applyPowerGate(GpuModuleResult& result, double mean_w, double limit_w);

// Holds the board power against the die temperature: a board at 90 % of its limit for 120 s or
// more whose edge stayed under 45 C reads its power wrong. Writes the telemetry-sane flag and the
// suspect or not-evaluated flag.
void checkPowerAgainstTemperature(GpuModuleResult& result, bool power_implausible, bool temp_implausible,
                                  double mean_w, double limit_w, double edge_peak_c, double scored_s);

}  // namespace xk
