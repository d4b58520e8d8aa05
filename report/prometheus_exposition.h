// The Prometheus text exposition of the cards' live telemetry: one gauge family per reading, one
// sample line per card. Families always carry their HELP and TYPE lines, even when no card gives
// a value, so a scraper sees a stable set of metric names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// A row of the per-reason throttle families.
struct ThrottleGauge {
  const char* metric;
  const char* help;
  bool ThrottleReasons::*flag;
  bool needs_known;  // exported only when the reason mask was read
};

inline constexpr ThrottleGauge kThrottleGauges[] = {
    {"xk_gpu_throttle_sw_power_cap", "1 if the firmware power cap holds the clocks", &ThrottleReasons::sw_power_cap,
     true},
    {"xk_gpu_throttle_hw_power_brake", "1 if the external power-brake signal holds the clocks",
     &ThrottleReasons::hw_power_brake, true},
    {"xk_gpu_throttle_hw_slowdown", "1 if a hardware slowdown (thermal or power brake) holds the clocks",
     &ThrottleReasons::hw_slowdown, true},
    {"xk_gpu_throttle_hw_thermal", "1 if the hardware thermal limit holds the clocks", &ThrottleReasons::hw_thermal,
     true},
    {"xk_gpu_throttle_sw_thermal", "1 if the software thermal limit holds the clocks", &ThrottleReasons::sw_thermal,
     false},
};

// How a family reads one card: the value to export, or none when the card has no line.
using GaugeRead = std::optional<double> (*)(IGpuTelemetry& telemetry);

// A backslash before every backslash and double quote, and a line feed as backslash and "n".
std::string escapeLabelValue(const std::string& text);

// Appends one family: its HELP and TYPE lines (type "gauge" or "counter"), then a sample line for
// every card that has telemetry and a value. With nvml_only, cards served through ADLX are skipped, and so are the
// nvapi-served cards in a single-owner family. Operations are called afresh for every card.
void writeGaugeFamily(std::string& out, const std::vector<GpuContext>& cards, bool nvml_only, const char* metric,
                      const char* help, bool single_owner, GaugeRead read, const char* type = "gauge");

// The twenty families of one sample, in their fixed order.
std::string renderExposition(const std::vector<GpuContext>& cards, bool nvml_only);

}  // namespace xk
