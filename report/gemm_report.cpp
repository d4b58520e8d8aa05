#include "report/gemm_report.h"

#include <cstdio>

#include "core/exact_verdict_text.h"
#include "core/gemm_precision.h"
#include "core/ladder_text.h"
#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"

namespace xk {

namespace {

namespace stem = metric_stem;

// "  <name> <text>", the name left-aligned in 7 columns; an empty name continues the row above.
void printRow(const char* name, const std::string& text) { std::printf("  %-7s %s\n", name, text.c_str()); }

double perPrecision(const GpuModuleResult& g, uint8_t stem_id, const char* name) {
  return metricValueOrZero(g, metricKey(stem_id, name));
}
std::optional<double> findPerPrecision(const GpuModuleResult& g, uint8_t stem_id, const char* name) {
  return findMetricValue(g, metricKey(stem_id, name));
}

// The exact FP16 check's verdict, its repeats and Freivalds line, its ladder and unit levels.
void printExactFp16Rows(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  printRow("fp16", soakBitExactVerdict(value(metric::gemm_exact_elements_count),
                                       findMetricValue(g, metric::gemm_exact_mismatches_count),
                                       value(metric::gemm_exact_unwritten_count),
                                       findMetricValue(g, metric::gemm_exact_inputs_count), tr));
  const auto repeats = findMetricValue(g, metric::gemm_exact_repeat_mismatches_count);
  const auto checks = findMetricValue(g, metric::gemm_exact_freivalds_checks_count);
  const auto rejects = findMetricValue(g, metric::gemm_exact_freivalds_rejects_count);
  if (repeats && checks && rejects) printRow("", repeatsFreivaldsText(*repeats, *checks, *rejects, tr));
  if (auto ladder = findMetricValue(g, metric::gemm_exact_ladder_repeats_count)) {
    printRow("", formatLadderText(*ladder, value(metric::gemm_exact_ladder_reproduced_count),
                                  value(metric::gemm_exact_ladder_fresh_repeats_count),
                                  value(metric::gemm_exact_ladder_fresh_reproduced_count),
                                  value(metric::gemm_exact_input_halves_differ_count),
                                  value(metric::gemm_exact_recompute_words_count),
                                  value(metric::gemm_exact_stack_excluded_flag),
                                  findMetricValue(g, metric::gemm_exact_finding_signature_code),
                                  value(metric::gemm_exact_ladder_other_wrong_count),
                                  value(metric::gemm_exact_ladder_unwritten_count), tr));
    const std::string units = formatUnitLevelsText(
        findMetricValue(g, metric::gemm_exact_fp32_words_count), findMetricValue(g, metric::gemm_exact_fp32_outside_count),
        findMetricValue(g, metric::gemm_exact_sm_wrong_words_count), findMetricValue(g, metric::gemm_exact_sm_count),
        findMetricValue(g, metric::gemm_exact_sm_code), tr);
    if (!units.empty()) printRow("", units);
  }
}

void printFloatingRow(const GpuModuleResult& g, GemmPrecision p) {
  const char* n = precisionName(p);
  if (hasMetric(g, metricKey(stem::gemm_measured_flag_, n))) {
    printRow(n, formatText(tr("check.gemm.measured"),
                           formatText("%.2e", perPrecision(g, stem::gemm_relative_error_uncertified_ratio_peak_, n)).c_str(),
                           formatText("%.2e", perPrecision(g, stem::gemm_relative_error_uncertified_ratio_mean_, n)).c_str()));
  } else if (p == GemmPrecision::fp16 && hasMetric(g, metric::gemm_exact_undecided_flag)) {
    printRow(n, tr("check.gemm.undecided"));
  } else if (p == GemmPrecision::fp16 && hasMetric(g, metric::gemm_exact_elements_count)) {
    printExactFp16Rows(g);
  } else if (auto rel = findPerPrecision(g, stem::gemm_relative_error_ratio_peak_, n)) {
    const double tol = perPrecision(g, stem::gemm_tolerance_ratio_, n);
    printRow(n, formatText(tr("check.gemm.rel_err"), formatText("%.2e", *rel).c_str(), *rel <= tol ? "<=" : "> ",
                           shortestRoundTripText(tol).c_str()));
  } else if (hasMetric(g, metricKey(stem::gemm_tolerance_ratio_, n))) {
    printRow(n, tr("check.gemm.no_output"));
  } else if (hasMetric(g, metric::gemm_walk_stopped_flag)) {
    printRow(n, tr("check.gemm.walk_stopped"));
  } else {
    printRow(n, tr("check.gemm.not_supported"));
  }
}

struct ExactFormatRow {
  GemmPrecision precision;
  ExactFormat format;
  uint16_t certified;    // differing words of the certified check
  uint16_t uncertified;  // differing words of an observation that certifies nothing
};
constexpr ExactFormatRow kExactFormatRows[] = {
    {GemmPrecision::int8, ExactFormat::int8, metric::gemm_mismatches_count_int8,
     metric::gemm_mismatches_uncertified_count_int8},
    {GemmPrecision::int4, ExactFormat::int4, metric::gemm_mismatches_count_int4,
     metric::gemm_mismatches_uncertified_count_int4},
    {GemmPrecision::fp64, ExactFormat::fp64, metric::gemm_mismatches_count_fp64,
     metric::gemm_fma_chain_mismatches_uncertified_count_fp64},
    {GemmPrecision::fp32, ExactFormat::fp32, metric::gemm_mismatches_count_fp32,
     metric::gemm_fma_chain_mismatches_uncertified_count_fp32},
};

void printExactFormatRows(const GpuModuleResult& g, const ExactFormatRow& row) {
  const char* n = precisionName(row.precision);
  if (auto words = findPerPrecision(g, stem::gemm_exact_compared_words_count_, n)) {
    const double no_output = perPrecision(g, stem::gemm_exact_no_output_calls_count_, n);
    std::optional<double> carried;
    if (auto uncertified = findMetricValue(g, row.uncertified)) {
      printRow(n, wordsDifferText(row.format, uncertified, no_output, tr) + tr("check.gemm.uncertified"));
      carried = uncertified;
    } else {
      carried = findMetricValue(g, row.certified);
      printRow(n, exactCheckVerdictText(*words, perPrecision(g, stem::gemm_exact_compared_answers_count_, n), carried,
                                        perPrecision(g, stem::gemm_exact_unwritten_words_count_, n),
                                        perPrecision(g, stem::gemm_exact_distinct_inputs_count_, n), no_output, tr));
    }
    if (carried && *carried > 0) {
      printRow("", formatText(tr("check.gemm.repeats"), perPrecision(g, stem::gemm_exact_repeat_differs_count_, n)));
    }
    if (auto calls = findPerPrecision(g, stem::gemm_exact_ladder_calls_count_, n))
      printRow("", formatShortLadderText(*calls, perPrecision(g, stem::gemm_exact_ladder_same_words_count_, n),
                                         perPrecision(g, stem::gemm_exact_ladder_other_words_count_, n),
                                         perPrecision(g, stem::gemm_exact_ladder_unwritten_calls_count_, n),
                                         findPerPrecision(g, stem::gemm_exact_finding_code_, n), tr));
  } else if (hasMetric(g, metricKey(stem::gemm_exact_stopped_flag_, n))) {
    printRow(n, tr("check.gemm.undecided"));
  } else if (row.precision == GemmPrecision::int4 && hasMetric(g, metric::gemm_int4_refused_flag)) {
    printRow(n, tr("check.gemm.int4_refused"));
  }
}

void printGemmBody(const GpuModuleResult& g) {
  if (!g.metrics.empty())
    for (GemmPrecision p : sweepPrecisions()) printFloatingRow(g, p);
  for (const ExactFormatRow& row : kExactFormatRows) printExactFormatRows(g, row);
  for (GemmPrecision p : sweepPrecisions()) {
    const char* n = precisionName(p);
    if (auto count = findPerPrecision(g, stem::gemm_exact_mismatches_uncertified_count_, n)) {
      printRow(n, formatText(tr("check.gemm.exact_inputs"), *count));
    }
  }
  if (auto chain = findMetricValue(g, metric::accuracy_chain_relative_error_ratio_fp8e4m3))
    std::printf("%s", labelledLine("check.gemm.fidelity", formatText(tr("check.gemm.chain"),
                                                                     metricValueOrZero(g, metric::accuracy_chain_layers_count),
                                                                     *chain * 100))
                          .c_str());
}

}  // namespace

void printGemmResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printGemmBody);
}

}  // namespace xk
