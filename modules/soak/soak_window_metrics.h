// A soak window's totals (`SoakWindowStats`, filled by the card's soak loop after its last sample)
// and what they become: the window's metrics and evidence, and the small verdict the loop feeds
// into the window's status.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/telemetry.h"
#include "modules/soak/hot_codec_tail.h"
#include "modules/soak/soak_trackers.h"

namespace xk {

inline constexpr uint32_t kNoneRead = 0xFFFFFFFFu;  // a floor that was never read

struct SoakWindowStats {
  int32_t compute_units = 0;
  uint64_t host_copy_bytes = 0;
  uint64_t vram_traffic_bytes = 0;
  bool host_copy_ran = false;
  bool heater_grade_hbm = false;
  bool graphics_only = false;
  bool memory_shed = false;
  double fp32_work_per_launch = 0;  // FMA operations of one FP32 heater launch
  bool fp32_heater_ran = false;
  bool stall_injected = false;
  uint32_t verify_injected = 0;
  bool vram_verify_injected = false;
  bool headroom_autofill = false;
  bool memory_heater_ran = false;
  float edge_c_peak = 0;
  float power_w_peak = 0;
  PowerHoldTracker power_hold;
  uint32_t core_voltage_mv_peak = 0;
  uint32_t core_voltage_mv_floor = kNoneRead;
  double power_w_sum = 0;  // scored readings
  int32_t power_samples = 0;
  int32_t power_samples_rejected = 0;
  float power_limit_w = 0;
  float power_limit_default_w = 0;
  float power_limit_max_w = 0;
  ModulePowerStats module_power;
  uint32_t core_clock_mhz_floor = kNoneRead;
  uint32_t core_clock_floor_samples = 0;
  uint32_t fan_rpm_peak = 0;
  uint32_t fan_pct_peak = 0;
  bool fan_pct_read = false;
  bool fan_rpm_read = false;
  uint32_t fan_rpm_read_count = 0;
  uint32_t fan_rpm_slowest_peak = 0;
  uint32_t utilization_pct_peak = 0;
  int32_t scored_samples = 0;
  int32_t scored_util_samples = 0;        // scored samples with a utilisation reading
  uint32_t scored_utilization_pct_peak = 0;
  float hotspot_c_peak = 0;
  bool hotspot_read = false;
  float edge_c_at_hotspot_peak = 0;
  bool edge_at_hotspot_read = false;
  float memory_c_peak = 0;
  bool memory_c_read = false;
  double edge_c_sum = 0;
  uint64_t edge_c_samples = 0;
  double hotspot_c_sum = 0;
  uint64_t hotspot_c_samples = 0;
  double memory_c_sum = 0;
  uint64_t memory_c_samples = 0;
  bool throttled = false;
  bool throttle_read = false;
  bool hw_thermal_seen = false;
  bool sw_power_cap_seen = false;
  bool hw_power_brake_seen = false;
  bool hw_slowdown_seen = false;
  uint64_t verify_threads_failed = 0;
  int32_t heater_iterations = 0;
  int32_t verify_units_covered = 0;
  double core_clock_sum = 0;
  int32_t core_clock_samples = 0;
  double memory_clock_sum = 0;
  int32_t memory_clock_samples = 0;
  double memctrl_pct_sum = 0;
  int32_t memctrl_samples = 0;
  double video_pct_sum = 0;
  int32_t video_samples = 0;
  int32_t throttle_samples = 0;
  int32_t thermal_count = 0;
  int32_t hw_thermal_count = 0;
  int32_t power_cap_count = 0;
  int32_t hw_brake_count = 0;
  int32_t reliability_count = 0;
  int32_t board_limit_count = 0;
  int32_t extended_throttle_samples = 0;
  std::vector<float> power_samples_w;  // the scored power readings
  SoakActivityTracker activity;
  std::set<int32_t> xids;
  uint32_t slowdown_c = 0;
  uint32_t shutdown_c = 0;
  ReadingState shutdown_state = ReadingState::not_supported;
  bool thresholds_read = false;
  double verify_tail_s = 0;
  bool plateau_fired = false;
  double plateau_exit_s = -1;
  double edge_plateau_s = 0;
  bool edge_plateau_seen = false;
  double hotspot_plateau_s = 0;
  bool hotspot_plateau_seen = false;
  bool recipe_bail_fired = false;
  double soak_s = 0;
  bool mma_ran = false;
  int32_t mma_recipe_code = 0;
  double mma_work_tflop = 0;
  CodecLoadResult hot_codec;
  std::string stall_text;   // carried for the loop
  std::string status_text;  // carried for the loop
};

struct SoakWindowVerdict {
  bool throttled_thermal = false;
  bool stress_incomplete = false;
  bool under_powered = false;  // the card's readings show the window's load did not reach it
  int32_t critical_xids = 0;
};

// A window measurement: v, n when above 0, sd (-1 none), tagged plateau or hot-unasserted, steady
// load and the window's name.
Measurement windowMeasurement(double value, int64_t n, double sd, bool plateau_fired, const std::string& window);

// The smallest value; 0 for none.
double minOrZero(const std::vector<double>& values);

// module_power_w_peak, module_power_w_mean (a window measurement), module_power_limit_w and
// module_power_limit_default_w, each when read.
void writeModulePowerMetrics(GpuModuleResult& result, const ModulePowerStats& m, bool plateau_fired,
                             const std::string& window);

// Closes the activity tracker's open pause and stall (at soak_s), writes the window's metrics and
// the codec tail's note, judges whether the load reached the card (window_load.h: an under-powered
// window is incomplete, with its clause in the evidence), and answers the verdict.
// `cfg.cap_source` is the window's name.
SoakWindowVerdict writeSoakWindowMetrics(const TestConfig& cfg, SoakWindowStats& stats, GpuModuleResult& result);

}  // namespace xk
