#include "hal/telemetry/live_sample.h"

namespace xk {
namespace {

constexpr ReadingState kCollected = ReadingState::collected;

// Takes a scalar when it was collected or estimated.
template <typename T, typename V>
void takeUsable(const BasicReading<T>& reading, V& value, bool& has) {
  if (!readingUsable(reading)) return;
  value = reading.value;
  has = true;
}

}  // namespace

LiveSample readLiveSample(IGpuTelemetry* device) {
  LiveSample s;
  if (device == nullptr) return s;

  const Reading edge = device->temperature();
  if (edge.state == kCollected) {
    s.edge_c = edge.value;
    s.has_edge = true;
  }

  const PowerReading power = device->power();
  if (power.state == kCollected) {
    if (power.enforced_limit_state == kCollected) s.enforced_limit_w = power.enforced_limit_w;
    const double limit = s.enforced_limit_w;
    if (limit > 0 && static_cast<double>(power.power_w) > 1.5 * limit) {
      s.power_rejected = true;
    } else {
      s.power_w = power.power_w;
      s.has_power = true;
    }
  }

  const ClockReading clocks = device->clocks();
  if (clocks.state == kCollected) {
    if (clocks.sm_state == kCollected) {
      s.sm_mhz = clocks.sm_mhz;
      s.has_sm = true;
    }
    if (clocks.memory_state == kCollected) {
      s.memory_mhz = clocks.memory_mhz;
      s.has_memory_clock = true;
    }
  }

  const ThrottleReasons t = device->throttleReasons();
  if (t.state == kCollected) {
    s.thermal = t.sw_thermal || t.hw_thermal;
    s.power = t.sw_power_cap || t.hw_power_brake || t.hw_slowdown;
    s.throttled = s.thermal || s.power;
    s.hw_thermal = t.hw_thermal;
    s.hw_power_brake = t.hw_power_brake;
    s.sw_power_cap = t.sw_power_cap;
    s.hw_slowdown = t.hw_slowdown;
    s.reliability = t.reliability;
    s.board_limit = t.board_limit;
    s.has_extended = t.extended_known;
    s.has_throttle = true;
  }

  const FanReading fan = device->fanSpeed();
  if (fan.state == kCollected) {
    if (fan.percent_state == kCollected) {
      s.fan_pct = fan.percent;
      s.has_fan_pct = true;
    }
    if (fan.rpm_state == kCollected) {
      s.fan_rpm = fan.rpm;
      s.has_fan_rpm = true;
    }
    s.fan_min_rpm = fan.min_rpm;
    s.fan_rpm_count = fan.rpm_fans;
  }

  const UtilizationReading util = device->utilization();
  if (util.state == kCollected) {
    s.gpu_pct = util.gpu_pct;
    s.has_gpu_pct = true;
    if (util.memory_state == kCollected) {
      s.memory_pct = util.memory_pct;
      s.has_memory_pct = true;
    }
    if (util.codec_state == kCollected) {
      s.codec_pct = util.codec_pct;
      s.has_codec_pct = true;
    }
  }

  takeUsable(device->hotspotTemperature(), s.hotspot_c, s.has_hotspot);
  takeUsable(device->memoryTemperature(), s.memory_c, s.has_memory_temp);
  takeUsable(device->coreVoltage(), s.core_mv, s.has_core_mv);
  takeUsable(device->preciseEdgeTemperature(), s.precise_edge_c, s.has_precise_edge);
  return s;
}

LiveTelemetry::LiveTelemetry(const LiveSample& sample)
    : hotspot_c(sample.hotspot_c),
      has_hotspot(sample.has_hotspot),
      memory_c(sample.memory_c),
      has_memory_temp(sample.has_memory_temp),
      core_mv(sample.core_mv),
      has_core_mv(sample.has_core_mv),
      precise_edge_c(sample.precise_edge_c),
      has_precise_edge(sample.has_precise_edge),
      power_w(sample.power_w),
      has_power(sample.has_power),
      edge_c(sample.edge_c),
      has_edge(sample.has_edge),
      sm_mhz(static_cast<float>(sample.sm_mhz)),
      has_sm(sample.has_sm),
      fan_rpm(sample.fan_rpm),
      has_fan_rpm(sample.has_fan_rpm) {}

}  // namespace xk
