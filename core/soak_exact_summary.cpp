/*
 * Builds a status code and report lines from one card's metrics. If a count of compared words is
 * present, the first part sets the status from differing words, unwritten words and signs of a
 * cold run. The undecided, incomplete and uncovered flags then add at most one line, and the first
 * two turn the status into not measured unless a difference was found.
 */
#include "core/soak_exact_summary.h"

#include <optional>

#include "core/exact_verdict_text.h"
#include "core/metric_catalog.h"

namespace xk {

namespace {

std::optional<double> valueOf(const std::map<std::string, Measurement>& metrics, uint16_t id) {
  auto it = metrics.find(metricName(id));
  if (it == metrics.end()) return std::nullopt;
  return it->second.v;
}

}  // namespace

SoakExactSummary summarizeSoakExactCheck(const std::map<std::string, Measurement>& metrics, TextLookup text) {
  SoakExactSummary summary;
  const auto words = valueOf(metrics, metric::soak_exact_elements_count);
  if (words) {
    const auto differing = valueOf(metrics, metric::soak_exact_mismatches_count);
    const double unwritten = valueOf(metrics, metric::soak_exact_unwritten_count).value_or(0);
    summary.lines.push_back(
        {true, soakBitExactVerdict(*words, differing, unwritten, valueOf(metrics, metric::soak_exact_inputs_count), text)});
    const auto repeats = valueOf(metrics, metric::soak_exact_repeat_mismatches_count);
    const auto checks = valueOf(metrics, metric::soak_exact_freivalds_checks_count);
    const auto rejects = valueOf(metrics, metric::soak_exact_freivalds_rejects_count);
    if (repeats && checks && rejects) summary.lines.push_back({false, repeatsFreivaldsText(*repeats, *checks, *rejects, text)});
    bool cold = false;
    const auto hot_gates = valueOf(metrics, metric::soak_exact_hot_gates_flag);
    // A recorded 0 marks the run cold and prints a line. When the flag is missing or nonzero,
    // gemm_exact_unseen_flag decides, without a line.
    if (hot_gates && *hot_gates == 0) {
      summary.lines.push_back({false, text("check.soak.exact.cold")});
      cold = true;
    } else {
      cold = valueOf(metrics, metric::gemm_exact_unseen_flag).value_or(0) > 0;
    }
    // The order ranks the evidence: without a mismatch count nothing was shown, and a real
    // difference outweighs unwritten words. With 3 differing and 5 unwritten the status is
    // kSoakExactDiffers.
    if (!differing)
      summary.status = kSoakExactNotMeasured;
    else if (*differing > 0)
      summary.status = kSoakExactDiffers;
    else if (unwritten > 0)
      summary.status = kSoakExactNotMeasured;
    else
      summary.status = cold ? kSoakExactCold : kSoakExactClean;
  }
  const auto notMeasuredUnlessDiffering = [&] {
    if (summary.status != kSoakExactDiffers) summary.status = kSoakExactNotMeasured;
  };
  // This flag is tested by presence, whatever its value; the two below must be above 0.
  if (valueOf(metrics, metric::gemm_exact_undecided_flag)) {
    summary.lines.push_back({true, text("check.soak.exact.undecided")});
    notMeasuredUnlessDiffering();
  } else if (valueOf(metrics, metric::soak_exact_incomplete_flag).value_or(0) > 0) {
    // The lines are empty only when no word count was recorded, so this text becomes the headline;
    // otherwise it follows the verdict.
    if (summary.lines.empty())
      summary.lines.push_back({true, text("check.soak.exact.not_run")});
    else
      summary.lines.push_back({false, text("check.soak.exact.incomplete")});
    notMeasuredUnlessDiffering();
  } else if (valueOf(metrics, metric::soak_exact_uncovered_flag).value_or(0) > 0) {
    // The status is left alone, so it stays kSoakExactNoData when no words were counted.
    summary.lines.push_back({true, text("check.soak.exact.uncovered")});
  }
  return summary;
}

}  // namespace xk
