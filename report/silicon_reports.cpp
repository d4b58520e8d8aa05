#include "report/silicon_reports.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "report/check_report.h"

namespace xk {

namespace {

void printSmCheckBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  if (auto device_wide = findMetricValue(g, metric::verify_device_wide_flag); device_wide && *device_wide >= 1) {
    std::printf("  miscompute    %.0f failing threads (device-wide bit-exact)\n", value(metric::verify_threads_failed_count));
    return;
  }
  if (g.metrics.empty()) return;
  std::printf("  SMs covered     %.0f / %.0f\n", value(metric::verify_compute_units_covered_count),
              value(metric::compute_unit_total_count));
  const double failed = value(metric::verify_compute_units_failed_count);
  std::printf("  SMs miscomputing %.0f", failed);
  if (failed > 0) std::printf("  (failing threads: %.0f)", value(metric::verify_threads_failed_count));
  std::printf("\n");
}

void printSiliconBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  if (auto units = findMetricValue(g, metric::silicon_compute_units_count))
    std::printf("  units seen    %.0f compute units ran work\n", *units);
  if (auto mhz = findMetricValue(g, metric::silicon_fp64_core_clock_mhz_median))
    std::printf("  clock FP64    %.0f MHz counted in the kernel\n", *mhz);
  if (auto mhz = findMetricValue(g, metric::silicon_fp32_core_clock_mhz_median))
    std::printf("  clock FP32    %.0f MHz counted in the kernel\n", *mhz);
  if (auto ops = findMetricValue(g, metric::silicon_fp64_flops_per_unit_clock_ratio_median))
    std::printf("  FP64          %.2f FMA ops per clock per unit\n", *ops);
  if (auto ops = findMetricValue(g, metric::silicon_fp32_flops_per_unit_clock_ratio_median))
    std::printf("  FP32          %.2f FMA ops per clock per unit\n", *ops);
  if (auto windows = findMetricValue(g, metric::silicon_windows_attempted_count)) {
    std::printf("  windows       FP64 %.0f, FP32 %.0f valid of %.0f each", value(metric::silicon_fp64_windows_valid_count),
                value(metric::silicon_fp32_windows_valid_count), *windows);
    if (auto units = findMetricValue(g, metric::silicon_window_compute_units_count)) std::printf(", on %.0f units", *units);
    std::printf("\n");
  }
  if (auto levels = findMetricValue(g, metric::silicon_cache_levels_count))
    std::printf("  caches        %.0f levels, the last to %.1f MiB at %.0f cycles per load\n", *levels,
                value(metric::silicon_llc_footprint_bytes) / 1048576.0, value(metric::silicon_llc_latency_cycles_median));
  if (auto ns = findMetricValue(g, metric::silicon_dram_latency_ns))
    std::printf("  DRAM          %.0f ns per load at four times the last cache\n", *ns);
}

void printSparseBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  if (auto mmas = findMetricValue(g, metric::sparsity_mma_operations_count))
    std::printf("  sparse MMA    m16n8k64 INT8; %.3g MMAs checked; %.0f mismatches\n", *mmas,
                value(metric::sparsity_mismatches_count));
  if (auto words = findMetricValue(g, metric::sparsity_first_answer_words_count); words && *words > 0)
    std::printf("  first answer  %.0f of %.0f words wrong, %.0f not written (compared on the host)\n",
                value(metric::sparsity_first_answer_wrong_words_count), *words,
                value(metric::sparsity_first_answer_unwritten_words_count));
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
