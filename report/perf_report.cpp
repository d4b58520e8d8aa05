#include "report/perf_report.h"

#include <cstdio>

#include "core/gemm_precision.h"
#include "core/metric_ids.h"
#include "report/check_report.h"

namespace xk {

namespace {

// "  <label> <value> <unit>", with "  best of n, CV x%" when the rate rests on repeats.
void printRateLine(const char* label, int decimals, double value, const char* unit, double repeats, double cv) {
  std::printf("  %-8s %10.*f", label, decimals, value);
  if (repeats > 0)
    std::printf(" %-8s  best of %.0f, CV %.1f%%\n", unit, repeats, 100 * cv);
  else
    std::printf(" %s\n", unit);
}

void printPerfBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  for (const auto& [key, m] : g.metrics) {
    const PrecisionKeyPart rate = splitPrecisionMetricKey(key);
    if (rate.precision.empty()) continue;
    const char* p = rate.precision.c_str();
    printRateLine(p, 2, m.v, rate.integer ? "TOPS" : "TFLOP/s",
                  metricValueOrZero(g, metricKey(metric_stem::gemm_repeats_count_, p)),
                  metricValueOrZero(g, metricKey(metric_stem::gemm_ratio_cv_, p)));
  }
  if (value(metric::vram_read_gbps_best_of) > 0)
    printRateLine("mem read", 1, value(metric::vram_read_gbps_best_of), "GB/s",
                  value(metric::vram_read_repeats_count), value(metric::vram_read_ratio_cv));
  if (value(metric::performance_core_clock_mhz_peak) > 0) {
    std::printf("  %-8s %10.0f MHz peak", "clock", value(metric::performance_core_clock_mhz_peak));
    if (value(metric::performance_memory_clock_mhz_peak) > 0)
      std::printf(", memory %.0f MHz", value(metric::performance_memory_clock_mhz_peak));
    std::printf("\n");
  }
  if (value(metric::power_w_mean) > 0) {
    std::printf("  %-8s %10.0f W mean, %.0f W peak", "power", value(metric::power_w_mean), value(metric::power_w_peak));
    if (value(metric::power_limit_w) > 0) std::printf("  (cap %.0f W)", value(metric::power_limit_w));
    std::printf("\n");
  }
  if (auto noexec = findMetricValue(g, metric::performance_noexec_flag); noexec && *noexec == 1)
    std::printf("  no rate published -- this stage measured nothing it can vouch for on this device\n");
}

}  // namespace

void printPerfResult(const ModuleResult& result, const Inventory& inventory) {
  printResultBlocks(result, inventory, printPerfBody);
}

}  // namespace xk
