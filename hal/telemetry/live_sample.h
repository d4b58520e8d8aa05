// One flat snapshot of a card's fast-changing readings, and the smaller set handed to a live display.
#pragma once

#include <cstdint>

#include "hal/telemetry/telemetry.h"

namespace xk {

// Every "has" flag is false and every value 0 until the value is read.
struct LiveSample {
  float edge_c = 0;
  bool has_edge = false;
  bool throttled = false;  // thermal or power
  bool thermal = false;    // software or hardware thermal slowdown
  bool hw_thermal = false;
  bool power = false;  // software power cap, hardware power brake or hardware slowdown
  bool hw_power_brake = false;
  bool sw_power_cap = false;
  bool hw_slowdown = false;
  bool reliability = false;
  bool board_limit = false;
  bool has_extended = false;  // reliability and board_limit mean something on this card
  bool has_throttle = false;
  float power_w = 0;
  float enforced_limit_w = 0;  // 0 when not read
  bool has_power = false;
  bool power_rejected = false;  // a draw was read but thrown away as implausible
  uint32_t sm_mhz = 0;
  bool has_sm = false;
  uint32_t memory_mhz = 0;
  bool has_memory_clock = false;
  uint32_t fan_rpm = 0;  // first fan
  uint32_t fan_pct = 0;
  bool has_fan_pct = false;
  bool has_fan_rpm = false;
  uint32_t fan_min_rpm = 0;    // lowest valid fan speed
  uint32_t fan_rpm_count = 0;  // fans with a valid speed
  uint32_t gpu_pct = 0;
  bool has_gpu_pct = false;
  uint32_t memory_pct = 0;
  bool has_memory_pct = false;
  uint32_t codec_pct = 0;
  bool has_codec_pct = false;
  float hotspot_c = 0;
  bool has_hotspot = false;
  float memory_c = 0;
  bool has_memory_temp = false;
  uint32_t core_mv = 0;
  bool has_core_mv = false;
  float precise_edge_c = 0;
  bool has_precise_edge = false;
};

// What a live display receives: either readings or a performance rate just measured.
struct LiveTelemetry {
  float hotspot_c = 0;
  bool has_hotspot = false;
  float memory_c = 0;
  bool has_memory_temp = false;
  uint32_t core_mv = 0;
  bool has_core_mv = false;
  float precise_edge_c = 0;
  bool has_precise_edge = false;
  float power_w = 0;
  bool has_power = false;
  float edge_c = 0;
  bool has_edge = false;
  float sm_mhz = 0;
  bool has_sm = false;
  uint32_t fan_rpm = 0;
  bool has_fan_rpm = false;
  double rate = 0;
  bool has_rate = false;
  char rate_unit[12] = {};   // "TFLOP/s" or "TOPS", zero-terminated
  char rate_label[16] = {};  // the precision the rate belongs to, zero-terminated

  LiveTelemetry() = default;
  // The readings of a sample; the rate part stays empty.
  explicit LiveTelemetry(const LiveSample& sample);
};

// Ten device operations in a fixed order: temperature, power, clocks, throttle reasons, fan speed,
// utilisation, hotspot, memory temperature, core voltage, precise edge temperature. The edge
// temperature counts only when collected; the last four also when estimated. A power draw above
// 1.5 times a collected, positive enforced limit is rejected. A null device gives an empty sample.
// Keeps no state and allocates nothing.
LiveSample readLiveSample(IGpuTelemetry* device);

}  // namespace xk
