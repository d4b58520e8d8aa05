#include "report/pulse_graphics_reports.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "report/check_report.h"

namespace xk {

void printPulseResult(const ModuleResult& result) {
  constexpr const char* kStepNote = "read every 100 ms (the driver may refresh the value less often) -- not the size of the step";
  for (const GpuModuleResult& g : result.per_gpu) {
    printErrorLine(g);
    if (g.metrics.empty()) continue;
    const double planned = metricValueOrZero(g, metric::pulse_rungs_planned_count);
    const double driven = metricValueOrZero(g, metric::pulse_rungs_run_count);
    std::printf("  %.0f of %.0f rungs driven%s\n", driven, planned,
                planned > driven ? " -- the rest are UNTESTED, not passed" : "");
    if (auto peak = findMetricValue(g, metric::pulse_load_power_w_peak)) {
      if (auto floor = findMetricValue(g, metric::pulse_idle_power_w_floor))
        std::printf("  %.1f-%.1f W across the sweep, %s\n", *floor, *peak, kStepNote);
      else
        std::printf("  up to %.1f W across the sweep, %s\n", *peak, kStepNote);
    } else {
      std::printf("  power: not read on any rung\n");
    }
    if (auto brakes = findMetricValue(g, metric::pulse_power_brake_events_count))
      std::printf("  power brake asserted on %.0f sample(s)\n", *brakes);
    else
      std::printf("  power brake: not read on any rung\n");
    if (auto clock = findMetricValue(g, metric::pulse_core_clock_mhz_floor))
      std::printf("  lowest core clock %.0f MHz\n", *clock);
    if (auto volts = findMetricValue(g, metric::pulse_core_voltage_mv_floor))
      std::printf("  lowest core voltage %.0f mV (100 ms reads: a step's dip falls between them)\n", *volts);
    if (!g.evidence.empty()) std::printf("  note          %s\n", g.evidence.c_str());
  }
}

void printRaytraceResult(const ModuleResult& result) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printErrorLine(g);
    if (!g.metrics.empty())
      std::printf("  %.0f rays over %.0f triangles; %.0f mismatches vs CPU reference\n",
                  metricValueOrZero(g, metric::raytrace_rays_count), metricValueOrZero(g, metric::raytrace_triangles_count),
                  metricValueOrZero(g, metric::raytrace_mismatches_count));
    if (!g.evidence.empty()) std::printf("  note: %s\n", g.evidence.c_str());
  }
}

void printGraphicsVerifyResult(const ModuleResult& result) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printErrorLine(g);
    if (!g.metrics.empty()) {
      const double side = metricValueOrZero(g, metric::graphics_verify_dimension_count);
      std::printf("  %.0f frames at %.0fx%.0f; %.0f mismatches vs the first frame of the same camera setup\n",
                  metricValueOrZero(g, metric::graphics_verify_frames_count), side, side,
                  metricValueOrZero(g, metric::graphics_verify_mismatches_count));
    }
    if (!g.evidence.empty()) std::printf("  %s\n", g.evidence.c_str());
  }
}

}  // namespace xk
