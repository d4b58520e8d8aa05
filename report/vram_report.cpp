#include "report/vram_report.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "report/check_report.h"

namespace xk {

namespace {

constexpr double kGiB = 0x1p30;
constexpr double kCoverageThreshold = 0.85;
constexpr double kHostBudgetMargin = 0x1p26;
constexpr double kSmallestUnsweptGiB = 0.05;

void printCoverageNotes(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  const double size = value(metric::vram_size_bytes_total) / kGiB;
  const double free = value(metric::vram_free_frac) * size;
  const double in_use = size - free;
  const double tested_of_free = value(metric::vram_tested_of_free_frac);
  const double unswept = free * (1 - tested_of_free);
  const double tested = value(metric::vram_tested_bytes_sum);
  const auto coverage = findMetricValue(g, metric::vram_coverage_frac);
  const auto budget = findMetricValue(g, metric::vram_host_budget_bytes);
  const bool low = !coverage || *coverage < kCoverageThreshold;
  if (low && budget && tested > 0) {
    std::printf(
        "  note          this GPU's memory is shared with the computer: %.2f GiB was in use by the\n"
        "                system when the sweep began",
        in_use);
    const double free_bytes = value(metric::vram_free_bytes);
    if (*budget > 0 && free_bytes > *budget && *budget < tested + kHostBudgetMargin)
      std::printf(", and %.2f GiB was kept free for it.\n", (free_bytes - *budget) / kGiB);
    else
      std::printf(";\n                %.2f GiB was free but this step swept only %.0f%% of it by design.\n", unswept,
                  tested_of_free * 100);
  } else if (value(metric::vram_coverage_frac) < kCoverageThreshold && !budget) {
    std::printf("  note          %.2f GiB held by display/driver/other - not addressable to us at all;\n", in_use);
    if (unswept > kSmallestUnsweptGiB)
      std::printf("                %.2f GiB was free but this step swept only %.0f%% of it by design.\n", unswept,
                  tested_of_free * 100);
    std::printf(
        "                CUDA addresses are virtual, so full-chip coverage needs a free /\n"
        "                headless GPU. ECC + row-remap counters (telemetry) cover all\n"
        "                physical VRAM continuously (if ECC available).\n");
  }
}

void printVramBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  std::printf("  tested        %.2f / %.2f GiB  (%.0f%% of total) over %.0f patterns\n",
              value(metric::vram_tested_bytes_sum) / kGiB, value(metric::vram_size_bytes_total) / kGiB,
              value(metric::vram_coverage_frac) * 100, value(metric::vram_patterns_run_count));
  std::printf("  mismatches    %.0f\n", value(metric::vram_sweep_mismatches_count));
  if (auto march = findMetricValue(g, metric::vram_march_mismatches_count))
    std::printf("  march         %.0f element(s): %.0f mismatch(es), counted in the line above\n",
                value(metric::vram_march_elements_count), *march);
  else if (value(metric::vram_march_elements_count) > 0)
    std::printf("  march         %.0f element(s), stopped before its end\n", value(metric::vram_march_elements_count));
  if (value(metric::vram_retention_s) > 0)
    std::printf("  retention     %.0fs idle soak: %.0f word(s) changed\n", value(metric::vram_retention_s),
                value(metric::vram_retention_mismatches_count));
  if (value(metric::vram_soak_s) > 0) {
    std::printf("  soak          %.0fs, %.0f sweep(s): %.1f err/min", value(metric::vram_soak_s),
                value(metric::vram_soak_iterations_count), value(metric::vram_soak_errors_per_min));
    if (value(metric::vram_soak_first_fail_iteration_code) > 0)
      std::printf("  (first error on sweep %.0f)", value(metric::vram_soak_first_fail_iteration_code));
    std::printf("\n");
  }
  if (value(metric::vram_memory_clock_sweep_needs_admin_flag) > 0) {
    std::printf("  mclk-sweep    NEEDS ADMINISTRATOR - run elevated to lock the memory clock\n");
  } else if (value(metric::vram_memory_clock_sweep_available_flag) > 0) {
    std::printf("  mclk-sweep    error-rate vs memory clock:\n");
    const std::string prefix = metricKey(metric_stem::vram_memory_clock_errors_count_, "");
    for (auto it = g.metrics.lower_bound(prefix); it != g.metrics.end() && it->first.starts_with(prefix); ++it)
      std::printf("                %s MHz: %.0f error(s)\n", it->first.c_str() + prefix.size(), it->second.v);
  }
  printCoverageNotes(g);
}

}  // namespace

void printVramResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (!g.metrics.empty()) printVramBody(g);
    if (!g.evidence.empty())
      std::printf(g.status == Status::Fail ? "  bad words     %s\n" : "  note          %s\n", g.evidence.c_str());
  }
}

}  // namespace xk
