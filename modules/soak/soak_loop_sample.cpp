/*
 * Folds one telemetry reading into the running statistics of a window, and turns the same reading
 * into a trace record. Both functions go by the presence flags of the reading, so a missing value
 * neither moves a peak nor enters a mean as zero. Nothing is kept here: the statistics belong to
 * the caller and grow with each call, so a sample passed twice counts twice. Each sum is kept
 * beside its own count because sensors can drop out independently of each other.
 */
#include "modules/soak/soak_loop_sample.h"

#include <algorithm>

namespace xk {

void accumulateSoakSample(SoakWindowStats& st, double t, const LiveSample& s, bool scored) {
  if (s.has_edge) {
    st.edge_c_peak = std::max(st.edge_c_peak, s.edge_c);
    if (scored) st.edge_c_sum += s.edge_c, ++st.edge_c_samples;
  }
  if (s.has_power) {
    st.power_w_peak = std::max(st.power_w_peak, s.power_w);
    // The hold gets the time as well as the watts, and it sits outside the `scored` test, so
    // unscored samples reach it too.
    st.power_hold.add(t, s.power_w);
    if (scored) {
      st.power_w_sum += s.power_w;
      ++st.power_samples;
      st.power_samples_w.push_back(s.power_w);
    }
  }
  if (s.power_rejected) ++st.power_samples_rejected;
  // Keeps the last positive limit; a zero leaves the earlier value in place.
  if (s.enforced_limit_w > 0) st.power_limit_w = s.enforced_limit_w;
  if (s.has_core_mv) {
    st.core_voltage_mv_peak = std::max(st.core_voltage_mv_peak, s.core_mv);
    st.core_voltage_mv_floor = std::min(st.core_voltage_mv_floor, s.core_mv);
  }
  if (s.has_sm) {
    // Counts how many samples sat at the lowest clock. With a starting floor above 1800, clocks of
    // 1800, 1500, 1500 and 1600 end with a floor of 1500 and a count of 2.
    if (s.sm_mhz < st.core_clock_mhz_floor) {
      st.core_clock_mhz_floor = s.sm_mhz;
      st.core_clock_floor_samples = 1;
    } else if (s.sm_mhz == st.core_clock_mhz_floor) {
      ++st.core_clock_floor_samples;
    }
  }
  if (s.has_fan_pct) st.fan_pct_peak = std::max(st.fan_pct_peak, s.fan_pct), st.fan_pct_read = true;
  if (s.has_fan_rpm) st.fan_rpm_peak = std::max(st.fan_rpm_peak, s.fan_rpm), st.fan_rpm_read = true;
  // The slowest-fan peak is only compared between samples that read the same number of fans. One
  // fan at 2000, then two with a minimum of 1500, restarts the peak at 1500; a later sample with
  // one fan is ignored.
  if (s.fan_rpm_count > st.fan_rpm_read_count) {
    st.fan_rpm_read_count = s.fan_rpm_count;
    st.fan_rpm_slowest_peak = s.fan_min_rpm;
  } else if (s.fan_rpm_count > 0 && s.fan_rpm_count == st.fan_rpm_read_count) {
    st.fan_rpm_slowest_peak = std::max(st.fan_rpm_slowest_peak, s.fan_min_rpm);
  }
  if (s.has_gpu_pct) st.utilization_pct_peak = std::max(st.utilization_pct_peak, s.gpu_pct);
  if (s.has_hotspot) {
    // The first reading is taken whatever its value. The edge temperature comes from the same
    // sample as the peak, and an equal later hotspot does not replace it.
    if (!st.hotspot_read || s.hotspot_c > st.hotspot_c_peak) {
      st.hotspot_c_peak = s.hotspot_c;
      st.edge_c_at_hotspot_peak = s.has_edge ? s.edge_c : 0;
      st.edge_at_hotspot_read = s.has_edge;
    }
    st.hotspot_read = true;
    if (scored) st.hotspot_c_sum += s.hotspot_c, ++st.hotspot_c_samples;
  }
  if (s.has_memory_temp) {
    if (!st.memory_c_read || s.memory_c > st.memory_c_peak) st.memory_c_peak = s.memory_c;
    st.memory_c_read = true;
    if (scored) st.memory_c_sum += s.memory_c, ++st.memory_c_samples;
  }
  if (s.has_throttle) {
    st.throttle_read = true;
    // These flags latch: once seen they stay set, even when the sample was unscored.
    st.throttled |= s.throttled;
    st.hw_thermal_seen |= s.hw_thermal;
    st.sw_power_cap_seen |= s.sw_power_cap;
    st.hw_power_brake_seen |= s.hw_power_brake;
    st.hw_slowdown_seen |= s.hw_slowdown;
  }
  // What follows feeds the means and shares, so unscored samples stop here.
  if (!scored) return;
  ++st.scored_samples;
  if (s.has_gpu_pct) {
    ++st.scored_util_samples;
    st.scored_utilization_pct_peak = std::max(st.scored_utilization_pct_peak, s.gpu_pct);
  }
  if (s.has_sm) st.core_clock_sum += s.sm_mhz, ++st.core_clock_samples;
  if (s.has_memory_clock) st.memory_clock_sum += s.memory_mhz, ++st.memory_clock_samples;
  if (s.has_memory_pct) st.memctrl_pct_sum += s.memory_pct, ++st.memctrl_samples;
  if (s.has_codec_pct) st.video_pct_sum += s.codec_pct, ++st.video_samples;
  if (s.has_throttle) {
    ++st.throttle_samples;
    st.thermal_count += s.thermal ? 1 : 0;
    st.hw_thermal_count += s.hw_thermal ? 1 : 0;
    st.power_cap_count += s.sw_power_cap ? 1 : 0;
    st.hw_brake_count += s.hw_power_brake ? 1 : 0;
    // The extended reasons have their own count. Ten throttle samples with four extended ones give
    // counts of 10 and 4, so a share can be taken over the samples that carried the reason.
    if (s.has_extended) {
      ++st.extended_throttle_samples;
      st.reliability_count += s.reliability ? 1 : 0;
      st.board_limit_count += s.board_limit ? 1 : 0;
    }
  }
}

SampleValues soakTraceSample(const LiveSample& s, int32_t iterations) {
  SampleValues v;
  setSampleField(v, "temp_c", s.has_edge, s.edge_c);
  setSampleField(v, "power_w", s.has_power, s.power_w);
  setSampleField(v, "hotspot_c", s.has_hotspot, s.hotspot_c);
  setSampleField(v, "mem_temp_c", s.has_memory_temp, s.memory_c);
  setSampleField(v, "util_pct", s.has_gpu_pct, s.gpu_pct);
  setSampleField(v, "memctrl_pct", s.has_memory_pct, s.memory_pct);
  setSampleField(v, "throttled_flag", s.has_throttle, s.throttled ? 1 : 0);
  setSampleField(v, "fan_pct", s.has_fan_pct, s.fan_pct);
  setSampleField(v, "fan_rpm", s.has_fan_rpm, s.fan_rpm);
  setSampleField(v, "sm_mhz", s.has_sm, s.sm_mhz);
  setSampleField(v, "mem_mhz", s.has_memory_clock, s.memory_mhz);
  setSampleField(v, "vddc_mv", s.has_core_mv, s.core_mv);
  setSampleField(v, "edge_precise_c", s.has_precise_edge, s.precise_edge_c);
  setSampleField(v, "video_pct", s.has_codec_pct, s.codec_pct);
  setSampleField(v, "thr_thermal_flag", s.has_throttle, s.thermal ? 1 : 0);
  setSampleField(v, "thr_hw_thermal_flag", s.has_throttle, s.hw_thermal ? 1 : 0);
  setSampleField(v, "thr_power_flag", s.has_throttle, s.power ? 1 : 0);
  setSampleField(v, "thr_sw_power_cap_flag", s.has_throttle, s.sw_power_cap ? 1 : 0);
  setSampleField(v, "thr_hw_power_brake_flag", s.has_throttle, s.hw_power_brake ? 1 : 0);
  setSampleField(v, "thr_hw_slowdown_flag", s.has_throttle, s.hw_slowdown ? 1 : 0);
  // The extended reasons need both presence flags, unlike the throttle columns above.
  setSampleField(v, "thr_reliability_flag", s.has_throttle && s.has_extended, s.reliability ? 1 : 0);
  setSampleField(v, "thr_board_limit_flag", s.has_throttle && s.has_extended, s.board_limit ? 1 : 0);
  v["iteration"] = iterations;
  return v;
}

}  // namespace xk
