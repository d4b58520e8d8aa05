/*
 * Derives judgements from the metrics already stored in a card's result. A metric that is absent
 * reads as 0, and the power checks treat 0 as unknown rather than as a measured value. Only the
 * power cap check can change the card's status; the two power target functions just answer a
 * question, and the violation fractions are recorded without a verdict.
 */
#include "modules/soak/soak_card_verdicts.h"

#include <algorithm>
#include <cmath>

#include "core/metric_ids.h"
#include "modules/soak/soak_window_merge.h"

namespace xk {

void judgePowerCap(GpuModuleResult& r) {
  const double limit = metricOr(r, metric::power_limit_w, 0);
  const double default_limit = metricOr(r, metric::power_limit_default_w, 0);
  // Written as a negation so that a NaN is turned away along with zero and negative limits.
  if (!(limit > 0 && default_limit > 0)) return;
  const double share = limit / default_limit;
  // With a default of 350 W, a limit of 300 W gives 0.857 and is only recorded, while 280 W gives
  // 0.8 and also warns. From 0.95 up to exactly 1 nothing is written.
  if (share > 0 && share < 0.95) {
    setMetric(r, metric::power_cap_of_default_frac, Measurement(share));
    if (share < 0.85) {
      setMetric(r, metric::power_cap_below_verdict_flag, Measurement(1.0));
      // Only a Pass is changed, so a status that is already something else is kept.
      if (r.status == Status::Pass) r.status = Status::Warning;
    }
  } else if (share > 1) {
    setMetric(r, metric::power_cap_of_default_frac, Measurement(share));
  }
}

bool powerTargetExempt(const GpuModuleResult& r, bool memory_only, bool load_mma_mem) {
  if (!memory_only) return false;
  if (!load_mma_mem) return true;
  const int code = static_cast<int>(std::trunc(metricOr(r, metric::heater_mma_recipe_code, 0)));
  static const int kMemoryRecipes[] = {3, 5, 8, 14, 15, 16, 17, 18, 21, 22, 23};
  if (std::find(std::begin(kMemoryRecipes), std::end(kMemoryRecipes), code) != std::end(kMemoryRecipes)) return true;
  // Code 0 also stands for a missing recipe metric, so here the memory traffic decides.
  return code == 0 && metricOr(r, metric::vram_traffic_bytes_sum, 0) > 0;
}

bool powerTargetMissed(const GpuModuleResult& r) {
  const double limit = metricOr(r, metric::power_limit_w, 0);
  const double mean = metricOr(r, metric::power_w_mean, 0);
  // With a limit of 300 W the line is 270 W: a mean of 265 W misses it and 270 W does not. A
  // missing limit, mean or soak time never counts as a miss.
  return metricOr(r, metric::soak_s_sum, 0) >= 45 && limit > 0 && mean > 0 && mean < 0.9 * limit;
}

void recordViolationFractions(const ViolationTimes& start, const ViolationTimes& end, GpuModuleResult& r) {
  if (start.state != ReadingState::collected || end.state != ReadingState::collected) return;
  if (start.reference_state != ReadingState::collected || end.reference_state != ReadingState::collected ||
      !(start.reference_time < end.reference_time))
    return;
  setMetric(r, metric::violation_window_s,
            Measurement(static_cast<double>(end.reference_time - start.reference_time) / 1e6));
  const struct {
    const ViolationTime ViolationTimes::*entry;
    metric::Id id;
  } reasons[] = {
      {&ViolationTimes::power, metric::violation_power_frac},
      {&ViolationTimes::thermal, metric::violation_thermal_frac},
      {&ViolationTimes::sync_boost, metric::violation_sync_boost_frac},
      {&ViolationTimes::board_limit, metric::violation_board_limit_frac},
      {&ViolationTimes::low_utilization, metric::violation_low_utilization_frac},
      {&ViolationTimes::reliability, metric::violation_reliability_frac},
      {&ViolationTimes::total_app_clocks, metric::violation_total_app_frac},
      {&ViolationTimes::total_base_clocks, metric::violation_total_base_frac},
  };
  for (const auto& reason : reasons) {
    const ViolationTime& a = start.*reason.entry;
    const ViolationTime& b = end.*reason.entry;
    if (a.state != ReadingState::collected || b.state != ReadingState::collected) continue;
    // A counter that ran backwards is skipped, and the strictly increasing timestamps keep the
    // divisor below above 0.
    if (b.violation_ns < a.violation_ns || !(a.reference_time < b.reference_time)) continue;
    const double d = static_cast<double>(b.reference_time - a.reference_time);
    // The counters are in nanoseconds and the timestamps in microseconds: 500,000,000 ns held down
    // over 2,000,000 us gives 0.25.
    const double f = static_cast<double>(b.violation_ns - a.violation_ns) / (d * 1000.0);
    // The allowance of 1/d equals one microsecond of the interval, so over one second a fraction
    // up to 1.000001 still passes and is then cut to 1.
    if (f > 1.0 + 1.0 / d) continue;
    setMetric(r, reason.id, Measurement(std::min(f, 1.0)));
  }
}

}  // namespace xk
