/*
 * Prints the console results of three checks from the metrics of a ModuleResult. Each public
 * function hands printResultBlocks a body printer, which takes one card's GpuModuleResult and
 * writes that card's rows. A row usually hangs on one metric looked up with findMetricValue and is
 * dropped when that was not recorded, while the secondary figures in it come from
 * metricValueOrZero and read 0 when missing.
 */
#include "report/silicon_reports.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"

namespace xk {

namespace {

void printSmCheckBody(const GpuModuleResult& g) {
  // The coverage rows' labels are two columns wider than the note column.
  constexpr int32_t kCoverageColumns = kNoteColumns + 2;
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  // A device-wide miscompute is told by its failed threads alone; the return keeps the per-unit
  // rows below from appearing beside it.
  if (auto device_wide = findMetricValue(g, metric::verify_device_wide_flag); device_wide && *device_wide >= 1) {
    printText(labelledLine("check.sm.miscompute",
                       formatText(tr("check.sm.device_wide"), value(metric::verify_threads_failed_count))));
    return;
  }
  // Without this a card that recorded nothing would print "0 / 0" as if it had been measured.
  if (g.metrics.empty()) return;
  printText("  " + columnLabel("check.sm.covered", kCoverageColumns) + " " +
        formatText("%.0f / %.0f", value(metric::verify_compute_units_covered_count),
                   value(metric::compute_unit_total_count)) +
        "\n");
  // The thread count is added only when some unit failed, so a card without failures shows a plain
  // 0.
  const double failed = value(metric::verify_compute_units_failed_count);
  std::string line = "  " + columnLabel("check.sm.miscomputing", kCoverageColumns) + " " + formatText("%.0f", failed);
  if (failed > 0) line += formatText(tr("check.sm.failing_threads"), value(metric::verify_threads_failed_count));
  printText(line + "\n");
}

void printSiliconBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  std::string text;
  if (auto units = findMetricValue(g, metric::silicon_compute_units_count))
    text += labelledLine("check.silicon.units", formatText(tr("check.silicon.units_text"), *units));
  if (auto mhz = findMetricValue(g, metric::silicon_fp64_core_clock_mhz_median))
    text += labelledLine("check.silicon.clock_fp64", formatText(tr("check.silicon.clock_text"), *mhz));
  if (auto mhz = findMetricValue(g, metric::silicon_fp32_core_clock_mhz_median))
    text += labelledLine("check.silicon.clock_fp32", formatText(tr("check.silicon.clock_text"), *mhz));
  // Precision names are written out here instead of coming from the text table, so they are padded
  // by hand to the note column.
  if (auto ops = findMetricValue(g, metric::silicon_fp64_flops_per_unit_clock_ratio_median))
    text += "  " + padToColumns("FP64", kNoteColumns) + " " + formatText(tr("check.silicon.fma_text"), *ops) + "\n";
  if (auto ops = findMetricValue(g, metric::silicon_fp32_flops_per_unit_clock_ratio_median))
    text += "  " + padToColumns("FP32", kNoteColumns) + " " + formatText(tr("check.silicon.fma_text"), *ops) + "\n";
  // The row hangs on the attempts, not on the valid windows: 12 attempted with no valid count
  // recorded still shows 0 and 0 against 12. The table's format must take the figures in this
  // order.
  if (auto windows = findMetricValue(g, metric::silicon_windows_attempted_count)) {
    std::string line = formatText(tr("check.silicon.windows_text"), value(metric::silicon_fp64_windows_valid_count),
                                  value(metric::silicon_fp32_windows_valid_count), *windows);
    if (auto units = findMetricValue(g, metric::silicon_window_compute_units_count))
      line += formatText(tr("check.silicon.on_units"), *units);
    text += labelledLine("check.silicon.windows", line);
  }
  // The footprint is converted from bytes to MiB: 33554432 / 1048576 = 32.
  if (auto levels = findMetricValue(g, metric::silicon_cache_levels_count))
    text += labelledLine("check.silicon.caches",
                         formatText(tr("check.silicon.caches_text"), *levels,
                                    value(metric::silicon_llc_footprint_bytes) / 1048576.0,
                                    value(metric::silicon_llc_latency_cycles_median)));
  if (auto ns = findMetricValue(g, metric::silicon_dram_latency_ns))
    text += "  " + padToColumns("DRAM", kNoteColumns) + " " + formatText(tr("check.silicon.dram_text"), *ns) + "\n";
  printText(text);
}

void printSparseBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  // The count is formatted first, 1.5e12 as "1.5e+12", and handed over as a string, so the table's
  // format needs a %s before the mismatch figure. The temporary string lives until the whole call
  // is done.
  if (auto mmas = findMetricValue(g, metric::sparsity_mma_operations_count))
    printText(labelledLine("check.sparse.mma",
                       formatText(tr("check.sparse.mma_text"), formatText("%.3g", *mmas).c_str(),
                                  value(metric::sparsity_mismatches_count))));
  // A recorded count of zero words also drops the row, as there is no first answer to compare.
  if (auto words = findMetricValue(g, metric::sparsity_first_answer_words_count); words && *words > 0)
    printText(labelledLine("check.sparse.first_answer",
                       formatText(tr("check.sparse.first_answer_text"), value(metric::sparsity_first_answer_wrong_words_count),
                                  *words, value(metric::sparsity_first_answer_unwritten_words_count))));
}

}  // namespace

void printSmCheckResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printSmCheckBody);
}

void printSiliconResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printSiliconBody);
}

void printSparseResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printSparseBody);
}

}  // namespace xk
