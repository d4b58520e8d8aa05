/*
 * Turns the statistics gathered over one soak window into metrics, evidence text and a verdict.
 * writeSoakWindowMetrics is the entry point: it writes what ran, passes the sensor readings to
 * writeReadingMetrics, closes the activity tracker, and then judges thermal throttling, stalls,
 * Xids, power collapse and whether the load reached the card. Later verdicts build on earlier
 * ones, so the order of the steps matters. Many values that were not read leave no metric at all,
 * which lets the merging code tell missing from zero.
 */
#include "modules/soak/soak_window_metrics.h"

#include <algorithm>

#include "core/metric_ids.h"
#include "modules/check_toolkit.h"
#include "modules/common/rate_series.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/window_load.h"
#include "modules/xid_judgement.h"

namespace xk {

// Attaches the context a figure was measured in. A deviation of -1 is what callers pass when they
// have none, and n of 0 leaves the count at its default. The thermal phase is called plateau when
// the followed reading settled, and hot_unasserted otherwise.
Measurement windowMeasurement(double value, int64_t n, double sd, bool plateau_fired, const std::string& window) {
  Measurement m(value);
  // The count is stored in 32 bits, so a larger one is capped rather than wrapped.
  if (n > 0) m.n = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
  m.sd = sd;
  m.thermal = plateau_fired ? ThermalPhase::plateau : ThermalPhase::hot_unasserted;
  m.load = LoadPhase::steady;
  m.window = window;
  return m;
}

// The empty case needs its own answer, since min_element then returns the end iterator, which must
// not be dereferenced.
double minOrZero(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void writeModulePowerMetrics(GpuModuleResult& result, const ModulePowerStats& m, bool plateau_fired,
                             const std::string& window) {
  setMetricIf(result.metrics, metric::module_power_w_peak, m.peak_w > 0, Measurement(m.peak_w));
  if (!m.samples_w.empty()) {
    double sum = 0;
    for (double w : m.samples_w) sum += w;
    // A sample deviation divides by n - 1, so it takes at least two readings.
    const double sd = m.samples_w.size() >= 2 ? sampleStdDev(m.samples_w) : -1;
    setMetric(result, metric::module_power_w_mean,
              windowMeasurement(sum / static_cast<double>(m.samples_w.size()),
                                static_cast<int64_t>(m.samples_w.size()), sd, plateau_fired, window));
  }
  setMetricIf(result.metrics, metric::module_power_limit_w, m.limit_w > 0, Measurement(m.limit_w));
  setMetricIf(result.metrics, metric::module_power_limit_default_w, m.default_limit_w > 0,
              Measurement(m.default_limit_w));
}

namespace {

// Power, temperature and throttle metrics: steps 15 to 28 of the window's metrics.
void writeReadingMetrics(const SoakWindowStats& s, GpuModuleResult& result, bool plateau, const std::string& window) {
  MetricMap& m = result.metrics;
  auto measured = [&](double value, int64_t n, double sd) { return windowMeasurement(value, n, sd, plateau, window); };
  setMetricIf(m, metric::power_w_peak, s.power_w_peak > 0, Measurement(s.power_w_peak));
  setMetricIf(m, metric::power_samples_rejected_count, s.power_samples_rejected > 0,
              Measurement(s.power_samples_rejected));
  const double mean_w = s.power_samples > 0 ? s.power_w_sum / s.power_samples : 0;
  if (s.power_samples > 0) {
    std::vector<double> stored(s.power_samples_w.begin(), s.power_samples_w.end());
    // The mean covers all counted samples, but the stored list may hold fewer. With 10 counted and
    // 8 stored the deviation is given as -1, because it would describe a different set from the
    // mean beside it.
    const double sd =
        static_cast<size_t>(s.power_samples) == stored.size() && stored.size() >= 2 ? sampleStdDev(stored) : -1;
    setMetric(result, metric::power_w_mean, measured(mean_w, s.power_samples, sd));
  }
  setMetricIf(m, metric::scored_s_sum, s.activity.scored_s > 0, Measurement(s.activity.scored_s));
  setMetric(result, metric::sample_period_ms, Measurement(200));
  setMetric(result, metric::warmup_cut_s, Measurement(2));
  setMetricIf(m, metric::power_limit_w, s.power_limit_w > 0, Measurement(s.power_limit_w));
  // A mean of 270 W under a 300 W limit gives 90. The count is passed as 0 because the figure is
  // derived from the mean, which carries its own.
  if (s.power_samples > 0 && s.power_limit_w > 0)
    setMetric(result, metric::power_pct_of_limit_mean, measured(mean_w * 100 / s.power_limit_w, 0, -1));
  // kNoneRead marks a clock that was not read, so a floor of 0 is a real reading and is still
  // written; the dead-clock test further down depends on that difference.
  if (s.core_clock_mhz_floor != kNoneRead) {
    setMetric(result, metric::soak_core_clock_mhz_floor, Measurement(s.core_clock_mhz_floor));
    setMetric(result, metric::soak_core_clock_mhz_floor_samples_count, Measurement(s.core_clock_floor_samples));
  }
  setMetricIf(m, metric::power_limit_default_w, s.power_limit_default_w > 0, Measurement(s.power_limit_default_w));
  setMetricIf(m, metric::power_limit_max_w, s.power_limit_max_w > 0, Measurement(s.power_limit_max_w));
  writeModulePowerMetrics(result, s.module_power, plateau, window);

  // The argument is evaluated even when the condition is false, so std::max keeps the divisor at 1
  // or more when there are no samples. The next three means do the same.
  setMetricIf(m, metric::soak_core_clock_mhz_mean, s.core_clock_samples > 0,
              Measurement(s.core_clock_sum / std::max(s.core_clock_samples, 1)));
  setMetricIf(m, metric::soak_memory_clock_mhz_mean, s.memory_clock_samples > 0,
              Measurement(s.memory_clock_sum / std::max(s.memory_clock_samples, 1)));
  setMetricIf(m, metric::video_utilization_frac_mean, s.video_samples > 0,
              Measurement(s.video_pct_sum / std::max(s.video_samples, 1) / 100));
  // Percent becomes a fraction: an average of 45 is stored as 0.45.
  setMetricIf(m, metric::memctrl_utilization_frac_mean, s.memctrl_samples > 0,
              Measurement(s.memctrl_pct_sum / std::max(s.memctrl_samples, 1) / 100));

  if (s.throttle_samples > 0) {
    // Each share is taken of all throttle samples, so 30 thermal samples out of 120 give 0.25. One
    // sample may count towards several causes, so the shares need not add up to 1.
    auto frac = [&](int32_t count) { return measured(static_cast<double>(count) / s.throttle_samples, s.throttle_samples, -1); };
    setMetric(result, metric::throttle_thermal_frac, frac(s.thermal_count));
    setMetric(result, metric::throttle_hardware_thermal_frac, frac(s.hw_thermal_count));
    setMetric(result, metric::throttle_power_cap_frac, frac(s.power_cap_count));
    setMetric(result, metric::throttle_hardware_brake_frac, frac(s.hw_brake_count));
  }
  if (s.extended_throttle_samples > 0) {
    // These two causes have a sample count of their own, and dividing by throttle_samples would
    // skew them whenever the two counts differ.
    const int32_t n = s.extended_throttle_samples;
    setMetric(result, metric::throttle_reliability_frac, measured(static_cast<double>(s.reliability_count) / n, n, -1));
    setMetric(result, metric::throttle_board_limit_frac, measured(static_cast<double>(s.board_limit_count) / n, n, -1));
  }
  // Median, floor and spread come from the stored samples, whereas the mean above comes from the
  // running sum.
  if (!s.power_samples_w.empty()) {
    const std::vector<double> powers(s.power_samples_w.begin(), s.power_samples_w.end());
    setMetric(result, metric::power_w_median, Measurement(median(powers)));
    setMetric(result, metric::power_w_floor, Measurement(minOrZero(powers)));
    const double cv = coefficientOfVariation(powers);
    setMetricIf(m, metric::power_ratio_cv, cv > 0, Measurement(cv));
  }
  if (s.core_voltage_mv_peak != 0) {
    setMetric(result, metric::core_voltage_mv_peak, Measurement(s.core_voltage_mv_peak));
    // The floor is written only beside a nonzero peak, and only if it was read.
    setMetricIf(m, metric::core_voltage_mv_floor, s.core_voltage_mv_floor != kNoneRead,
                Measurement(s.core_voltage_mv_floor));
  }
  setMetricIf(m, metric::fan_pct_peak, s.fan_pct_read, Measurement(s.fan_pct_peak));
  setMetricIf(m, metric::fan_rpm_peak, s.fan_rpm_read, Measurement(s.fan_rpm_peak));
  setMetricIf(m, metric::fan_rpm_read_count, s.fan_rpm_read_count != 0, Measurement(s.fan_rpm_read_count));
  // With a single fan the slowest one is simply that fan, so the figure needs two or more;
  // mergeFanRpm keeps the same rule.
  setMetricIf(m, metric::fan_rpm_slowest_peak, s.fan_rpm_read_count > 1, Measurement(s.fan_rpm_slowest_peak));
  setMetricIf(m, metric::utilization_pct_peak, s.utilization_pct_peak != 0, Measurement(s.utilization_pct_peak));
  if (s.hotspot_read) {
    setMetric(result, metric::hotspot_c_peak, Measurement(s.hotspot_c_peak));
    // Subtracts the edge reading kept with the hotspot peak, not the window's edge peak, which may
    // come from another moment. A peak of 95 with an edge of 80 gives 15.
    setMetricIf(m, metric::hotspot_edge_delta_c, s.edge_at_hotspot_read && s.hotspot_c_peak > 0,
                Measurement(s.hotspot_c_peak - s.edge_c_at_hotspot_peak));
    if (s.hotspot_c_samples > 0)
      setMetric(result, metric::hotspot_c_mean,
                measured(s.hotspot_c_sum / s.hotspot_c_samples, static_cast<int64_t>(s.hotspot_c_samples), -1));
  }
  if (s.memory_c_read) {
    setMetric(result, metric::memory_c_peak, Measurement(s.memory_c_peak));
    if (s.memory_c_samples > 0)
      setMetric(result, metric::memory_c_mean,
                measured(s.memory_c_sum / s.memory_c_samples, static_cast<int64_t>(s.memory_c_samples), -1));
  }
  if (s.thresholds_read) {
    setMetric(result, metric::slowdown_c, Measurement(s.slowdown_c));
    // The shutdown temperature has its own state, so it can be absent while the slowdown
    // temperature is written.
    setMetricIf(m, metric::shutdown_c, s.shutdown_state == ReadingState::collected, Measurement(s.shutdown_c));
  }
}

}  // namespace

// Takes the statistics by mutable reference because closing the open pause and stall changes the
// activity tracker. Status is left alone; the caller gets the judgement in the returned verdict.
SoakWindowVerdict writeSoakWindowMetrics(const TestConfig& cfg, SoakWindowStats& s, GpuModuleResult& result) {
  MetricMap& m = result.metrics;
  const std::string& window = cfg.cap_source;
  const bool plateau = s.plateau_fired;
  auto measured = [&](double value, int64_t n, double sd) { return windowMeasurement(value, n, sd, plateau, window); };

  // 1-4. Injections, length, plateaus.
  setMetricIf(m, metric::soak_stall_injected_flag, s.stall_injected, Measurement(1));
  setMetricIf(m, metric::verify_injected_flag, s.verify_injected != 0, Measurement(1));
  setMetricIf(m, metric::vram_verify_injected_flag, s.vram_verify_injected, Measurement(1));
  setMetric(result, metric::soak_s_sum, Measurement(s.soak_s));
  setMetric(result, metric::soak_heater_iterations_count, Measurement(s.heater_iterations));
  // Without an axis neither the code nor the flag is written, so a fired flag of 0 means that a
  // reading was followed and did not settle.
  if (cfg.plateau_axis != 0) {
    setMetric(result, metric::soak_plateau_axis_code, Measurement(cfg.plateau_axis));
    setMetric(result, metric::soak_plateau_fired_flag, Measurement(s.plateau_fired ? 1 : 0));
    setMetricIf(m, metric::soak_plateau_exit_s, s.plateau_fired && s.plateau_exit_s >= 0,
                Measurement(s.plateau_exit_s));
  }
  // The edge and hotspot plateaus are recorded whichever axis ends the window, so they stand
  // outside the block above.
  setMetricIf(m, metric::edge_c_plateau_s, s.edge_plateau_seen, Measurement(s.edge_plateau_s));
  setMetricIf(m, metric::hotspot_c_plateau_s, s.hotspot_plateau_seen, Measurement(s.hotspot_plateau_s));
  setMetricIf(m, metric::recipe_bail_fired_flag, s.recipe_bail_fired, Measurement(1));

  // 5-7. Edge, throttling, verify.
  setMetricIf(m, metric::edge_c_peak, s.edge_c_peak > 0, Measurement(s.edge_c_peak));
  if (s.edge_c_samples > 0)
    setMetric(result, metric::edge_c_mean,
              measured(s.edge_c_sum / s.edge_c_samples, static_cast<int64_t>(s.edge_c_samples), -1));
  setMetricIf(m, metric::throttled_flag, s.throttle_read, Measurement(s.throttled ? 1 : 0));
  setMetric(result, metric::verify_threads_failed_count, Measurement(static_cast<double>(s.verify_threads_failed)));
  setMetric(result, metric::compute_unit_total_count, Measurement(s.compute_units));
  setMetric(result, metric::verify_compute_units_covered_count, Measurement(s.verify_units_covered));
  setMetricIf(m, metric::verify_skipped_flag, cfg.max_power, Measurement(1));

  // 8-12. Traffic and heaters. Traffic is stored in units of 10^9 bytes.
  setMetricIf(m, metric::host_copy_traffic_bytes_sum, s.host_copy_ran,
              Measurement(static_cast<double>(s.host_copy_bytes) / 1e9));
  // The length test guards the division below. Traffic of 3000 units over 60 s gives a rate of 50.
  if (s.memory_heater_ran && s.soak_s > 0) {
    const double t = static_cast<double>(s.vram_traffic_bytes) / 1e9;
    setMetric(result, metric::vram_traffic_bytes_sum, Measurement(t));
    const double rate = t / s.soak_s;
    // A rate that fails the range test is left out, while the traffic sum stays.
    setMetricIf(m, metric::vram_copy_gbps_mean, !outsideZeroToMax(rate, 100000), Measurement(rate));
    setMetric(result, metric::vram_kernel_code, Measurement(cfg.vram_kernel_code));
    setMetric(result, metric::vram_rw_code, Measurement(cfg.vram_rw_code));
  }
  // With 1000 iterations and 5e9 of work per launch, the result is 1000 x 5e9 x 2 / 1e12 = 10.
  setMetricIf(m, metric::heater_fp32_work_tflop, s.fp32_heater_ran,
              Measurement(s.heater_iterations * s.fp32_work_per_launch * 2 / 1e12));
  setMetricIf(m, metric::heat_headroom_autofill_flag, s.headroom_autofill, Measurement(1));
  setMetric(result, metric::heater_grade_hbm_flag, Measurement(s.heater_grade_hbm ? 1 : 0));
  setMetricIf(m, metric::heater_verify_tail_flag, s.verify_tail_s > 0, Measurement(1));
  setMetricIf(m, metric::heater_graphics_only_flag, s.graphics_only, Measurement(1));
  setMetricIf(m, metric::heater_memory_shed_flag, s.memory_shed, Measurement(1));
  if (cfg.probe_ran) {
    setMetric(result, metric::heater_probe_ran_flag, Measurement(1));
    setMetricIf(m, metric::heater_probe_graphics_w_mean, cfg.probe_graphics_w > 0, Measurement(cfg.probe_graphics_w));
    setMetricIf(m, metric::heater_probe_shed_w_mean, cfg.probe_shed_w > 0, Measurement(cfg.probe_shed_w));
  }
  // The order must match cfg.die_probe_w, since the loop pairs the two by index.
  const uint16_t die_probe_ids[4] = {metric::heater_die_probe_recipe10_w_mean, metric::heater_die_probe_recipe20_w_mean,
                                     metric::heater_die_probe_recipe37_w_mean, metric::heater_die_probe_recipe42_w_mean};
  for (int i = 0; i < 4; ++i)
    setMetricIf(m, die_probe_ids[i], cfg.die_probe_w[i] > 0, Measurement(cfg.die_probe_w[i]));
  if (s.mma_ran) {
    setMetric(result, metric::heater_mma_work_tflop, Measurement(s.mma_work_tflop));
    setMetric(result, metric::heater_mma_recipe_code, Measurement(s.mma_recipe_code));
  }

  // 13-14. The hot codec tail.
  if (s.hot_codec.ran) {
    setMetric(result, metric::codec_hot_flag, Measurement(1));
    setMetric(result, metric::codec_hot_iterations_count, Measurement(s.hot_codec.round_trips));
    // A tail that ran without completing a round trip has no error to report, and a 0 here would
    // read as a perfect result.
    setMetricIf(m, metric::codec_hot_absolute_error_levels_peak, s.hot_codec.round_trips > 0,
                Measurement(s.hot_codec.worst_mean_error));
    setMetricIf(m, metric::codec_hot_fail_flag, s.hot_codec.over_limit, Measurement(1));
  }
  const std::string note = hotCodecTailNote(s.hot_codec);
  // A note that is not empty does two things: it extends the evidence after two spaces and marks
  // the tail incomplete.
  if (!note.empty()) {
    if (!result.evidence.empty()) result.evidence += "  ";
    result.evidence += note;
    setMetric(result, metric::codec_hot_tail_incomplete_flag, Measurement(1));
  }

  // 15-28.
  writeReadingMetrics(s, result, plateau, window);

  // 29. Telemetry sanity.
  const double mean = s.power_samples > 0 ? s.power_w_sum / s.power_samples : 0;
  const double limit = s.power_limit_w;
  // Power near the limit should heat the die. With a 300 W limit, a mean of 280 W and an edge peak
  // of 40 C raise the suspicion, since 280 is at least 270 and 40 is below 45.
  const bool suspect_power = limit > 0 && mean >= 0.9 * limit && s.edge_c_peak > 0 && s.edge_c_peak < 45;
  // The opposite case is a busy card that seems to draw almost nothing: at 90 % utilisation or
  // more, a peak of 40 W under a 300 W limit falls below 45 W.
  const bool dead_power =
      limit > 0 && s.power_w_peak > 0 && s.utilization_pct_peak >= 90 && s.power_w_peak < 0.15 * limit;
  // An edge above 150 C is rejected on any card. The card's own shutdown temperature is a tighter
  // bound where it is known, and 0 there means there is none to compare with.
  const bool impossible_edge =
      s.edge_c_peak > 150 ||
      (s.edge_c_peak > 0 && s.thresholds_read && s.shutdown_c != 0 && s.edge_c_peak > s.shutdown_c);
  const bool dead_clock = s.utilization_pct_peak >= 90 && s.core_clock_mhz_floor == 0;
  setMetric(result, metric::telemetry_sane_flag,
            Measurement(suspect_power || dead_power || impossible_edge || dead_clock ? 0 : 1));
  setMetricIf(m, metric::power_reading_suspect_flag, suspect_power, Measurement(1));

  // 30. Throttle verdicts. A slowdown temperature of 0 was not reported, and marks no window.
  SoakWindowVerdict verdict;
  // The edge peak counts even if no hardware thermal signal was sampled, and reaching the slowdown
  // temperature exactly is enough.
  verdict.throttled_thermal = s.hw_thermal_seen || (s.thresholds_read && s.slowdown_c > 0 && s.edge_c_peak > 0 &&
                                                    s.edge_c_peak >= static_cast<float>(s.slowdown_c));
  setMetricIf(m, metric::throttled_thermal_flag, verdict.throttled_thermal, Measurement(1));
  // Thermal throttling takes precedence: when it is found, a power cap seen in the same window is
  // not flagged.
  setMetricIf(m, metric::throttled_power_cap_flag, s.sw_power_cap_seen && !verdict.throttled_thermal, Measurement(1));
  // A general hardware slowdown is put down to the power brake when heat does not account for it;
  // a brake signal of its own counts in either case.
  setMetricIf(m, metric::throttled_power_brake_flag,
              s.hw_power_brake_seen || (s.hw_slowdown_seen && !verdict.throttled_thermal), Measurement(1));

  // 31-33. Activity and stalls.
  SoakActivityTracker& a = s.activity;
  // Both closing calls must come before the duty, stall and load figures are read, or a pause or
  // stall still open at the end would be missing from them.
  a.closePause();
  a.closeStall(s.soak_s);
  const double duty = a.activityDuty();
  setMetric(result, metric::soak_active_s_sum, Measurement(a.active_s));
  setMetric(result, metric::soak_duty_cycle_frac, Measurement(duty));
  if (a.scored_s > 0) {
    setMetric(result, metric::soak_sample_gap_s_peak, Measurement(a.gap_peak_s));
    setMetric(result, metric::soak_active_unobserved_s_sum, Measurement(a.unobserved_s));
  }
  const bool memheat = window == "memheat";
  // These names belong to the memory window. mergeMemoryWindow later copies them unchanged into
  // the card's main result.
  if (memheat) {
    setMetricIf(m, metric::memory_window_power_w_held_peak, s.power_hold.held_w > 0, Measurement(s.power_hold.held_w));
    setMetric(result, metric::memory_window_load_observed_flag, Measurement(a.memoryLoadObserved() ? 1 : 0));
  }
  if (a.stall_count > 0) {
    setMetric(result, metric::soak_stall_count, Measurement(a.stall_count));
    setMetric(result, metric::soak_longest_stall_s_peak, Measurement(a.longest_stall_s));
    // Flags stalls in which the starved time outweighs the idle time; on a tie the flag stays
    // absent.
    setMetricIf(m, metric::soak_stall_starved_flag, a.starved_s > a.idle_s, Measurement(1));
  }

  // 34. Xids of the hardware class.
  int32_t smallest = -1;
  for (int32_t code : s.xids) {
    if (!isHardwareClassXid(code)) continue;
    verdict.critical_xids += 1;
    // Keeps the first matching code, so it is the smallest as long as s.xids iterates in ascending
    // order.
    if (smallest < 0) smallest = code;
  }
  setMetricIf(m, metric::xid_critical_count_peak, verdict.critical_xids > 0, Measurement(verdict.critical_xids));
  // Needs both a stall and a hardware-class Xid in the same window; an Xid alone shows up in the
  // count above.
  setMetricIf(m, metric::soak_stall_fault_xid_code, a.stall_count > 0 && smallest >= 0, Measurement(smallest));

  // 35-37. Stress incomplete and power collapse.
  if (!cfg.max_power) {
    // A card held at 90 % of its limit or more is working hard despite its stalls, so a low duty
    // is excused. Suspect power readings do not earn that excuse.
    const bool power_limited = !suspect_power && limit > 0 && mean >= 0.9 * limit;
    // A stall alone is not enough: the duty must also be under 0.85. A duty of 0.8 with a mean of
    // 200 W under a 300 W limit makes the window incomplete.
    verdict.stress_incomplete = a.stall_count > 0 && duty < 0.85 && !power_limited;
    // Thermal throttling lowers power by itself, so a drop is not called a collapse when it was
    // found.
    if (!verdict.throttled_thermal) {
      const bool held = memheat && a.memoryLoadObserved() && s.power_hold.held_w > 0;
      // For a memory window whose load was observed, the held power replaces the momentary peak,
      // so a brief spike does not pass for the level the card then lost.
      const double peak = held ? s.power_hold.held_w : s.power_w_peak;
      // With a 300 W limit, a mean of 150 W and a peak of 240 W count as a collapse: 150 is under
      // 240, and 240 is over 225. An unknown limit drops the first test, and windows with less
      // than 45 scored seconds are not judged.
      if (a.scored_s >= 45 && mean > 0 && peak > 0 && (limit <= 0 || mean < 0.8 * limit) && peak > 1.5 * mean) {
        setMetric(result, metric::power_collapse_flag, Measurement(1));
        verdict.stress_incomplete = true;
      }
    }
  }
  // 38. The card's own readings: a window whose load did not reach the card is incomplete.
  WindowLoadReadings readings;
  readings.samples = s.scored_samples;
  readings.util_samples = s.scored_util_samples;
  readings.util_pct_peak = s.scored_utilization_pct_peak;
  readings.power_samples = s.power_samples;
  readings.power_w_mean = mean;
  readings.limit_w = limit;
  // Judged outside the max_power test above, so a window at maximum power can still be found
  // under-powered and incomplete.
  const WindowLoad load = judgeWindowLoad(readings, window);
  if (load.under_powered) {
    verdict.under_powered = true;
    verdict.stress_incomplete = true;
    setMetric(result, metric::window_under_powered_flag, Measurement(1));
  }
  if (!load.evidence.empty()) appendClause(result.evidence, load.evidence);
  // Written last because stalls, a power collapse and a missing load can each set it.
  setMetricIf(m, metric::stress_incomplete_flag, verdict.stress_incomplete, Measurement(1));
  return verdict;
}

}  // namespace xk
