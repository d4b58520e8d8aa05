/*
 * Prints the peak-rate step's results to the console, one block per card. printPerfResult passes
 * printPerfBody to printResultBlocks as the routine that fills a block. The body finds the
 * matrix-multiply rates by scanning the metric keys and looks up the other figures by id. A figure
 * that is missing or zero has no line.
 */
#include "report/perf_report.h"

#include <cstdio>

#include "core/gemm_precision.h"
#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"

namespace xk {

namespace {

// The width of the label and unit columns.
constexpr int32_t kPerfColumns = 8;

// "  <label> <value> <unit>", with "  best of n, CV x%" when the rate rests on repeats.
void printRateLine(const std::string& label, int decimals, double value, const std::string& unit, double repeats,
                   double cv) {
  // The asterisk takes the number of decimals from the argument list. The unit is padded only when
  // the repeats text follows it, and cv is a ratio, so 0.012 prints as 1.2 percent.
  std::string line = "  " + padToColumns(label, kPerfColumns) + formatText(" %10.*f", decimals, value) + " ";
  if (repeats > 0)
    line += padToColumns(unit, kPerfColumns) + formatText(tr("check.perf.best_of"), repeats, 100 * cv);
  else
    line += unit;
  printText(line + "\n");
}

void printPerfBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  for (const auto& [key, m] : g.metrics) {
    // Keys that name no precision come back with an empty one and are skipped. The precision found
    // here then builds the keys of the repeat count and spread that belong to the same rate.
    const PrecisionKeyPart rate = splitPrecisionMetricKey(key);
    if (rate.precision.empty()) continue;
    const char* p = rate.precision.c_str();
    printRateLine(p, 2, m.v, rate.integer ? "TOPS" : "TFLOP/s",
                  metricValueOrZero(g, metricKey(metric_stem::gemm_repeats_count_, p)),
                  metricValueOrZero(g, metricKey(metric_stem::gemm_ratio_cv_, p)));
  }
  if (value(metric::vram_read_gbps_best_of) > 0)
    printRateLine(tr("check.perf.mem_read"), 1, value(metric::vram_read_gbps_best_of), tr("check.unit.gbps"),
                  value(metric::vram_read_repeats_count), value(metric::vram_read_ratio_cv));
  if (value(metric::performance_core_clock_mhz_peak) > 0) {
    std::string line = "  " + columnLabel("check.perf.clock", kPerfColumns) + " " +
                       formatText("%10.0f ", value(metric::performance_core_clock_mhz_peak)) + tr("check.perf.clock_text");
    // Extends the core clock's line, so a memory clock without a core clock is not printed.
    if (value(metric::performance_memory_clock_mhz_peak) > 0)
      line += formatText(tr("check.perf.memory_clock"), value(metric::performance_memory_clock_mhz_peak));
    printText(line + "\n");
  }
  if (value(metric::power_w_mean) > 0) {
    std::string line = "  " + columnLabel("check.perf.power", kPerfColumns) + " " +
                       formatText("%10.0f ", value(metric::power_w_mean)) +
                       formatText(tr("check.perf.power_text"), value(metric::power_w_peak));
    if (value(metric::power_limit_w) > 0) line += formatText(tr("check.perf.cap"), value(metric::power_limit_w));
    printText(line + "\n");
  }
  // The flag must be present and exactly 1; its absence says nothing about the run.
  if (auto noexec = findMetricValue(g, metric::performance_noexec_flag); noexec && *noexec == 1)
    printText(std::string("  ") + tr("check.perf.noexec") + "\n");
}

}  // namespace

void printPerfResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printPerfBody);
}

}  // namespace xk
