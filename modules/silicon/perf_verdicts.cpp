/*
 * Judges whether measured rates can be believed, and records the answer as metrics, flags and
 * evidence in the GpuModuleResult. validatePerfRates judges the rates against each other after the
 * sweep; applyPowerGate and checkPowerAgainstTemperature judge them against the power drawn and
 * the die temperature. The noexec flag and the presence of rate keys are the shared state, from
 * which markPerfNoRate derives the status. The gate sets no status itself, so a status derived
 * before it does not reflect rates it withdraws.
 */
#include "modules/silicon/perf_verdicts.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "core/gemm_precision.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "modules/common/evidence_text.h"

namespace xk {

namespace {

constexpr double kFp64OverFp16Limit = 1.5;
constexpr double kGateFraction = 0.25;
constexpr double kAtLimitFraction = 0.9;
constexpr double kCoolDieC = 45;
// Below this much scored time, a cool die at full power is left undecided, not called a
// contradiction.
constexpr double kHeatSeconds = 120;

void setFlag(GpuModuleResult& result, uint16_t id, double v) { result.metrics[metricName(id)] = Measurement(v); }

// A rate key is recognised by its name: it is one that splits into a non-empty precision.
bool isRateKey(const std::string& key) { return !splitPrecisionMetricKey(key).precision.empty(); }

bool hasRateKey(const GpuModuleResult& result) {
  for (const auto& [key, m] : result.metrics) {
    if (isRateKey(key)) return true;
  }
  return false;
}

// Keys that go with a rate key and leave with it.
bool isRateCompanionKey(const std::string& key) {
  static constexpr std::string_view kStems[] = {"gemm_ratio_cv_", "gemm_repeats_count_",
                                                "gemm_windows_discarded_count_", "performance_dimension_skipped_count_"};
  for (std::string_view stem : kStems) {
    if (std::string_view(key).starts_with(stem)) return true;
  }
  return false;
}

void appendSentence(std::string& evidence, const std::string& text) {
  if (!evidence.empty()) evidence += "  ";
  evidence += text;
}

}  // namespace

// Gives text such as "fp16 <error>; int8 <error>". Rows without an error are left out, so callers
// take an empty list to mean that nothing failed.
std::string failedPrecisionList(const std::vector<PrecisionRate>& rows) {
  std::string list;
  for (const PrecisionRate& row : rows) {
    if (row.error.empty()) continue;
    if (!list.empty()) list += "; ";
    list += row.precision + " " + row.error;
  }
  return list;
}

// Error code 1 leads to the memory advice and any other code, 0 included, to the reset advice.
// Both appear when the rows hold both kinds.
std::string retestAdvice(const std::vector<PrecisionRate>& rows) {
  bool memory = false, other = false;
  for (const PrecisionRate& row : rows) {
    if (row.error.empty()) continue;
    (row.error_code == 1 ? memory : other) = true;
  }
  std::string advice;
  if (memory) {
    appendClause(advice,
                 "free GPU memory (close other GPU workloads) and re-test -- a device reset does not release memory "
                 "another process holds");
  }
  if (other) {
    appendClause(advice,
                 "re-test after a device reset -- a failure that repeats points at this build's kernel or at the "
                 "card, which this stage cannot tell apart");
  }
  return advice;
}

// Returns the reason for withdrawing the whole sweep, or empty text to let it stand. A failure
// next to a success is tested first, then fp64 against fp16. A sweep in which everything failed
// gives empty text here and is left to noRateText.
std::string suppressionText(const std::vector<PrecisionRate>& rows) {
  bool any = false;
  double fp16 = 0, fp64 = 0;
  for (const PrecisionRate& row : rows) {
    any = any || row.rate > 0;
    if (row.precision == "fp16") fp16 = row.rate;
    if (row.precision == "fp64") fp64 = row.rate;
  }
  const std::string list = failedPrecisionList(rows);
  if (any && !list.empty()) {
    return "gemm rates suppressed: an attempted precision failed -- " + list +
           " -- while other precisions produced rates on the same device. A precision that failed is not one this "
           "card lacks, and a sweep that failed part-way (a context dying after a WDDM TDR / GPU reset, a refused or "
           "faulting GEMM) cannot vouch for the rates beside it. No rate keys published; " +
           retestAdvice(rows) + ".";
  }
  // With fp16 at 100, an fp64 of 160 is over the limit of 150 and withdraws the rates, while 140
  // passes. Both must be positive, as a missing rate proves nothing.
  if (fp64 > 0 && fp16 > 0 && fp64 > kFp64OverFp16Limit * fp16) {
    char rates[96];
    std::snprintf(rates, sizeof rates, "%.1f vs %.1f", fp64, fp16);
    return std::string("gemm rates suppressed: fp64 measured faster than fp16 (") + rates +
           " TFLOP/s) -- impossible on shipping silicon, so the rates are not executed kernel work (dead/reset "
           "context class). No rate keys published.";
  }
  return {};
}

// Sorts the rows without a rate into those with an error and those without, which are reported as
// having no kernel. Errors lead the text and the others are added to it; with only the latter the
// build is named as the cause. No such rows give empty text.
std::string noRateText(const std::vector<PrecisionRate>& rows) {
  std::vector<PrecisionRate> failed;
  std::string names;
  for (const PrecisionRate& row : rows) {
    if (row.rate > 0) continue;
    failed.push_back(row);
    if (row.error.empty()) {
      if (!names.empty()) names += ", ";
      names += row.precision;
    }
  }
  const std::string list = failedPrecisionList(failed);
  if (!list.empty()) {
    std::string text = "perf measured no GEMM rate: every precision it attempted failed -- " + list;
    if (!names.empty()) text += "; this build cannot run " + names + " here";
    return text + " -- so this stage measured nothing about the card's throughput. No rate keys published; " +
           retestAdvice(failed) + ".";
  }
  if (!names.empty()) {
    return "perf: this build cannot run " + names +
           " on this GPU: it has no kernel for them and nothing ran. This is a build without a path for this GPU, "
           "not a measurement of the card. Re-test with a build that supports this GPU.";
  }
  return {};
}

std::string powerRerunFailureText(const std::vector<PrecisionRate>& rows) {
  const std::string list = failedPrecisionList(rows);
  if (list.empty()) return {};
  return "perf: the power re-run failed -- " + list +
         " -- so no board power is published for those precisions; their rates stand from the clean pass before "
         "it. To measure the power: " +
         retestAdvice(rows) + ".";
}

// Returns false only when existing rates must be withheld. A sweep without any rate sets the
// noexec flag and still returns true, so callers cannot take true as proof of a rate.
bool validatePerfRates(GpuModuleResult& result, const std::vector<PrecisionRate>& rows, bool stopped) {
  std::string text = suppressionText(rows);
  if (!text.empty()) {
    setFlag(result, metric::performance_noexec_flag, 1);
    // Replaces earlier evidence, whereas the no-rate text below is written only if there is none
    // yet.
    result.evidence = std::move(text);
    return false;
  }
  for (const PrecisionRate& row : rows) {
    if (row.rate > 0) return true;
  }
  // A stopped sweep is not flagged, which leaves markPerfNoRate free to report the operator's
  // stop.
  if (stopped) return true;
  setFlag(result, metric::performance_noexec_flag, 1);
  if (result.evidence.empty()) result.evidence = noRateText(rows);
  return true;
}

// For exits before anything was measured: it replaces any evidence already there.
void markPerfNotMeasured(GpuModuleResult& result, const std::string& reason) {
  setFlag(result, metric::performance_noexec_flag, 1);
  result.evidence = "perf rates not measured: " + reason;
}

// Pass needs at least one rate key and no noexec flag; everything else is Inconclusive. The flag
// outweighs `stopped`, so a sweep found not to have executed is reported as such even if the
// operator ended it.
void markPerfNoRate(GpuModuleResult& result, bool stopped) {
  // Only the key's presence counts, not its value; this code never writes it as 0.
  const bool noexec = result.metrics.count(metricName(metric::performance_noexec_flag)) != 0;
  if (hasRateKey(result) && !noexec) {
    result.status = Status::Pass;
    return;
  }
  result.status = Status::Inconclusive;
  if (noexec || !stopped) {
    setFlag(result, metric::performance_noexec_flag, 1);
    if (result.evidence.empty()) {
      result.evidence =
          "perf measured no GEMM rate: no precision of the sweep produced one on this GPU, so this stage measured "
          "nothing about the card's throughput. Re-test after a device reset.";
    }
    // A failure recorded earlier is kept, as it is closer to the cause.
    if (!result.failure) markNoCredibleResult(result, "the perf sweep");
  } else if (result.evidence.empty()) {
    result.evidence =
        "perf stopped by the operator before any GEMM rate was measured -- this stage measured nothing about the "
        "card's throughput";
  }
}

bool applyPowerGate(GpuModuleResult& result, double mean_w, double limit_w) {
  // With a 400 W limit the gate acts below 100 W, so a mean of 80 W withdraws the rates and is
  // reported as 20%. An unknown power or limit (0) or a NaN makes the condition false and leaves
  // the rates alone.
  if (!(mean_w > 0 && limit_w > 0 && mean_w < kGateFraction * limit_w) || !hasRateKey(result)) return false;
  for (auto it = result.metrics.begin(); it != result.metrics.end();) {
    // erase returns the next iterator, so the loop must not advance again after it. Companion keys
    // go too, or a spread and window count would remain without their rate.
    it = isRateKey(it->first) || isRateCompanionKey(it->first) ? result.metrics.erase(it) : std::next(it);
  }
  setFlag(result, metric::performance_noexec_flag, 1);
  const auto pct = static_cast<int>(mean_w / limit_w * 100 + 0.5);
  std::string text = "gemm rates measured while the GPU drew " + std::to_string(pct) +
                     "% of its power cap -- the kernels did not execute on the device (reset/dead context); rates "
                     "suppressed";
  // The sweep's earlier notes are kept behind the gate's reason, not lost.
  if (!result.evidence.empty()) text += ". Before this gate, the sweep noted: " + result.evidence;
  result.evidence = std::move(text);
  return true;
}

void checkPowerAgainstTemperature(GpuModuleResult& result, bool power_implausible, bool temp_implausible,
                                  double mean_w, double limit_w, double edge_peak_c, double scored_s) {
  // Power near the limit should heat the die, so a cool one contradicts the reading. A peak of 0
  // or less is not taken as cool.
  const bool at_limit = limit_w > 0 && mean_w >= kAtLimitFraction * limit_w && edge_peak_c > 0 &&
                        edge_peak_c < kCoolDieC;
  // 0 is no conflict, 1 a contradiction, 2 too short to tell. At 280 W of 300 W with a 40 C peak,
  // 150 s gives 1 and 60 s gives 2.
  const int f = !at_limit ? 0 : (scored_s >= kHeatSeconds ? 1 : 2);
  // In case 2 with otherwise plausible readings the sane flag is left unset, neither 0 nor 1; only
  // the unevaluated flag and the sentence below record it.
  if (power_implausible || temp_implausible || f == 1) {
    setFlag(result, metric::performance_telemetry_sane_flag, 0);
  } else if (f == 0) {
    setFlag(result, metric::performance_telemetry_sane_flag, 1);
  }
  if (f == 1) setFlag(result, metric::power_reading_suspect_flag, 1);
  if (f == 2) {
    setFlag(result, metric::power_reading_unevaluated_flag, 1);
    char text[320];
    std::snprintf(text, sizeof text,
                  "perf: the power reading was not checked against the die temperature -- the board read %.0f W of "
                  "its %.0f W limit with the die at %.0f C, for %.0f s, under the %.0f s a die at its limit needs to "
                  "heat past %.0f C; the soak's own check decides",
                  mean_w, limit_w, edge_peak_c, scored_s, kHeatSeconds, kCoolDieC);
    appendSentence(result.evidence, text);
  }
}

}  // namespace xk
