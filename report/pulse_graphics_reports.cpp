#include "report/pulse_graphics_reports.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"

namespace xk {

void printPulseResult(const ModuleResult& result, const Inventory& inventory) {
  const char* step_note = tr("check.pulse.step_note");
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (g.metrics.empty()) continue;
    const double planned = metricValueOrZero(g, metric::pulse_rungs_planned_count);
    const double driven = metricValueOrZero(g, metric::pulse_rungs_run_count);
    std::string text = "  " + formatText(tr("check.pulse.rungs"), driven, planned,
                                         planned > driven ? tr("check.pulse.untested") : "") + "\n";
    if (auto peak = findMetricValue(g, metric::pulse_load_power_w_peak)) {
      if (auto floor = findMetricValue(g, metric::pulse_idle_power_w_floor))
        text += "  " + formatText(tr("check.pulse.power_range"), *floor, *peak, step_note) + "\n";
      else
        text += "  " + formatText(tr("check.pulse.power_peak"), *peak, step_note) + "\n";
    } else {
      text += std::string("  ") + tr("check.pulse.power_unread") + "\n";
    }
    if (auto brakes = findMetricValue(g, metric::pulse_power_brake_events_count))
      text += "  " + formatText(tr("check.pulse.brakes"), *brakes) + "\n";
    else
      text += std::string("  ") + tr("check.pulse.brakes_unread") + "\n";
    if (auto clock = findMetricValue(g, metric::pulse_core_clock_mhz_floor))
      text += "  " + formatText(tr("check.pulse.clock"), *clock) + "\n";
    if (auto volts = findMetricValue(g, metric::pulse_core_voltage_mv_floor))
      text += "  " + formatText(tr("check.pulse.voltage"), *volts) + "\n";
    printText(text);
    printNoteLine(g);
  }
}

void printRaytraceResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (!g.metrics.empty())
      printText("  " + formatText(tr("check.raytrace.summary"), metricValueOrZero(g, metric::raytrace_rays_count),
                              metricValueOrZero(g, metric::raytrace_triangles_count),
                              metricValueOrZero(g, metric::raytrace_mismatches_count)) +
            "\n");
    if (!g.evidence.empty()) printText("  " + formatText(tr("check.raytrace.note"), g.evidence.c_str()) + "\n");
  }
}

void printGraphicsVerifyResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (!g.metrics.empty()) {
      const double side = metricValueOrZero(g, metric::graphics_verify_dimension_count);
      printText("  " + formatText(tr("check.gfx.summary"), metricValueOrZero(g, metric::graphics_verify_frames_count), side,
                              side, metricValueOrZero(g, metric::graphics_verify_mismatches_count)) +
            "\n");
    }
    if (!g.evidence.empty()) std::printf("  %s\n", g.evidence.c_str());
  }
}

}  // namespace xk
