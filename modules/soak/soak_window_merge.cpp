/*
 * Folds the result of one soak window into another by copying, comparing and summing entries of
 * their metrics maps. mergeSideWindow and mergeMemoryWindow are the two full merges, and both
 * finish in mergeWindowTotals, which settles status, flags and evidence. copyEdgeWindowMetrics
 * first saves the side's figures under their own names and then runs mergeSideWindow. The order
 * inside a merge matters, because the power profile is chosen by comparing mean powers before
 * main's mean is raised, and the share of the limit is worked out from the mean that results.
 */
#include "modules/soak/soak_window_merge.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "modules/common/evidence_text.h"
#include "modules/soak/window_load.h"

namespace xk {
namespace {

using metric::Id;

struct MergeRename {
  Id from;
  Id to;
};

// Returning a pointer lets callers tell an absent metric from one that holds 0, which metricOr
// with a fallback of 0 cannot do.
const Measurement* findMergeMetric(const GpuModuleResult& r, uint16_t id) {
  auto it = r.metrics.find(metricName(id));
  return it == r.metrics.end() ? nullptr : &it->second;
}

bool mergeHolds(const GpuModuleResult& r, uint16_t id) { return findMergeMetric(r, id) != nullptr; }

// Copies the whole Measurement, so its sample count, deviation and window label travel with the
// value. When side lacks the metric, main's entry stays as it was.
void copyMergeMetric(GpuModuleResult& main, const GpuModuleResult& side, uint16_t id) {
  if (const Measurement* m = findMergeMetric(side, id)) main.metrics[metricName(id)] = *m;
}

void eraseMergeMetric(GpuModuleResult& r, uint16_t id) { r.metrics.erase(metricName(id)); }

// Severity for folding windows together; unlike worstStatus, Inconclusive outranks Warning.
int mergeSeverityRank(Status s) {
  // Statuses not named here share rank 0, so a side window with one of them can't replace main's
  // status.
  switch (s) {
    case Status::Fail: return 3;
    case Status::Inconclusive: return 2;
    case Status::Warning: return 1;
    default: return 0;
  }
}

// Truncated to a whole count; negative or not-a-number reads 0, too large saturates.
uint32_t wholeFanCount(double v) {
  // Written as a negated comparison because any ordered comparison with NaN is false, so NaN takes
  // this return too.
  if (!(v > 0)) return 0;
  // Tested before the cast, since converting a double beyond the range of uint32_t is undefined
  // behaviour.
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// Without the early return, main would gain a 0 entry for something neither window reported, and
// an existing entry would be rewritten as a bare value. Main 2 and side 3 give 5; a main without
// the metric takes side's value.
void sumMergeIfSideHolds(GpuModuleResult& main, const GpuModuleResult& side, uint16_t id) {
  if (!mergeHolds(side, id)) return;
  setMetric(main, id, Measurement(metricOr(side, id, 0) + metricOr(main, id, 0)));
}

// Copies one clause, from the fixed opening words through the fixed closing words, and leaves the
// rest of side's evidence behind. A main that already has such a clause keeps its own, even if
// side's names other codes. Both constants must match the text that writes the clause, or nothing
// is copied.
void mergeXidEvidence(GpuModuleResult& main, const GpuModuleResult& side) {
  static const std::string kXid = "the driver raised hardware-class Xid ";
  static const std::string kTail = " while this ran";
  const size_t start = side.evidence.find(kXid);
  if (start == std::string::npos || main.evidence.find(kXid) != std::string::npos) return;
  const size_t tail = side.evidence.find(kTail, start);
  if (tail == std::string::npos) return;
  if (!main.evidence.empty()) main.evidence += "  ";
  // tail counts from the start of the string, so start is subtracted to get a length: a clause
  // opening at 10 whose 15-character ending begins at 60 is 65 characters long.
  main.evidence += side.evidence.substr(start, tail + kTail.size() - start);
}

// A side window that did not load the card says so in the card's evidence, by its own clause.
void mergeNotLoadedEvidence(GpuModuleResult& main, const GpuModuleResult& side) {
  if (!(metricOr(side, metric::window_under_powered_flag, 0) > 0)) return;
  const std::string clause = notLoadedClauseOf(side.evidence);
  // Several side windows may bring the same clause; the search keeps it from being repeated in
  // main.
  if (clause.empty() || main.evidence.find(clause) != std::string::npos) return;
  appendClause(main.evidence, clause);
}

// Copies the injection flags side holds and, if there was at least one, puts side's whole evidence
// ahead of main's. With no such flag the evidence keeps its order.
void mergeSelfTestFlags(GpuModuleResult& main, const GpuModuleResult& side) {
  bool copied = false;
  for (Id id : {metric::soak_stall_injected_flag, metric::verify_injected_flag, metric::vram_verify_injected_flag}) {
    if (!mergeHolds(side, id)) continue;
    copyMergeMetric(main, side, id);
    copied = true;
  }
  if (!copied) return;
  // The deliberate-fault banner of the side window must still open the card's evidence.
  std::string evidence = side.evidence;
  if (!main.evidence.empty()) appendClause(evidence, main.evidence);
  main.evidence = std::move(evidence);
}

void keepHigherMergePeaks(GpuModuleResult& main, const GpuModuleResult& side) {
  for (Id id : {metric::power_w_peak, metric::fan_pct_peak, metric::fan_rpm_peak, metric::utilization_pct_peak,
                metric::core_voltage_mv_peak})
    keepHigherMetric(main, side, id);
}

}  // namespace

double metricOr(const GpuModuleResult& r, const char* name, double fallback) {
  auto it = r.metrics.find(name);
  return it == r.metrics.end() ? fallback : it->second.v;
}

double metricOr(const GpuModuleResult& r, uint16_t metric_id, double fallback) {
  return metricOr(r, metricName(metric_id), fallback);
}

void copyMetricAs(GpuModuleResult& main, const GpuModuleResult& side, uint16_t from, uint16_t to) {
  if (const Measurement* m = findMergeMetric(side, from)) main.metrics[metricName(to)] = *m;
}

void keepHigherMetric(GpuModuleResult& main, const GpuModuleResult& side, uint16_t metric_id) {
  const Measurement* s = findMergeMetric(side, metric_id);
  if (!s) return;
  const Measurement* m = findMergeMetric(main, metric_id);
  // The strict comparison keeps main's measurement on a tie, along with its window label and
  // sample count.
  if (!m || s->v > m->v) main.metrics[metricName(metric_id)] = *s;
}

// Keeps a pair of figures from one window together. If main has a hotspot peak of 90 with a
// difference of 12, and side has 95 without a difference, main ends with 95 and no difference,
// because the 12 described the 90 degree peak.
void keepHigherMetricWithCompanion(GpuModuleResult& main, const GpuModuleResult& side, uint16_t metric_id,
                                   uint16_t companion) {
  const Measurement* s = findMergeMetric(side, metric_id);
  if (!s) return;
  const Measurement* m = findMergeMetric(main, metric_id);
  // On a tie main keeps both its value and its companion.
  if (m && !(s->v > m->v)) return;
  main.metrics[metricName(metric_id)] = *s;
  if (mergeHolds(side, companion))
    copyMergeMetric(main, side, companion);
  else
    eraseMergeMetric(main, companion);
}

// Has to run while main still holds its own mean. Once keepHigherMetric has raised power_w_mean,
// side's mean can no longer be strictly higher and the profile would stay main's beside side's
// mean.
void adoptPowerProfile(GpuModuleResult& main, const GpuModuleResult& side) {
  if (!(metricOr(side, metric::power_w_mean, 0) > metricOr(main, metric::power_w_mean, 0))) return;
  for (Id id : {metric::power_w_median, metric::power_w_floor, metric::power_ratio_cv,
                metric::memctrl_utilization_frac_mean, metric::video_utilization_frac_mean,
                metric::throttle_power_cap_frac, metric::throttle_thermal_frac, metric::throttle_hardware_thermal_frac,
                metric::throttle_hardware_brake_frac, metric::throttle_reliability_frac,
                metric::throttle_board_limit_frac}) {
    if (mergeHolds(side, id))
      copyMergeMetric(main, side, id);
    else
      eraseMergeMetric(main, id);
  }
}

void mergeTemperatures(GpuModuleResult& main, const GpuModuleResult& side) {
  for (Id id : {metric::edge_c_peak, metric::edge_c_mean, metric::hotspot_c_mean, metric::memory_c_peak,
                metric::memory_c_mean})
    keepHigherMetric(main, side, id);
  keepHigherMetricWithCompanion(main, side, metric::hotspot_c_peak, metric::hotspot_edge_delta_c);
}

// Settles on a fan count and a slowest-fan peak in locals, then writes the peak at the end. With
// main at 2 fans and 1500, a side with 2 fans and 1600 gives 1600, while a side with 3 fans and
// 1400 gives 1400. A side that read fewer fans changes neither figure.
void mergeFanRpm(GpuModuleResult& main, const GpuModuleResult& side) {
  if (!mergeHolds(side, metric::fan_rpm_read_count)) return;
  const uint32_t a = wholeFanCount(metricOr(main, metric::fan_rpm_read_count, 0));
  const uint32_t b = wholeFanCount(metricOr(main, metric::fan_rpm_slowest_peak, 0));
  const uint32_t c = wholeFanCount(metricOr(side, metric::fan_rpm_slowest_peak, 0));
  const uint32_t d = wholeFanCount(metricOr(side, metric::fan_rpm_read_count, 0));
  uint32_t count = a;
  uint32_t peak = b;
  if (d == a && d != 0) {
    peak = b > c ? b : c;
  } else if (d > a) {
    copyMergeMetric(main, side, metric::fan_rpm_read_count);
    // Main's peak belonged to the smaller set of fans. It is dropped here because the write below
    // is skipped when the new count is 1, which would otherwise leave the old figure standing.
    eraseMergeMetric(main, metric::fan_rpm_slowest_peak);
    count = d;
    peak = c;
  }
  if (count >= 2) setMetric(main, metric::fan_rpm_slowest_peak, Measurement(static_cast<double>(peak)));
}

void mergeWindowTotals(GpuModuleResult& main, const GpuModuleResult& side) {
  // Both sums are written even when neither window holds the metric, in which case they read 0.
  for (Id id : {metric::soak_s_sum, metric::verify_threads_failed_count})
    setMetric(main, id, Measurement(metricOr(side, id, 0) + metricOr(main, id, 0)));

  // Worked out again because the caller may just have raised main's mean: 270 W under a 300 W
  // limit gives 90. Without a positive mean and limit, the earlier share stays.
  const double mean_w = metricOr(main, metric::power_w_mean, 0);
  const double limit_w = metricOr(main, metric::power_limit_w, 0);
  if (mean_w > 0 && limit_w > 0) {
    Measurement pct(mean_w * 100.0 / limit_w);
    // The share takes the phases and window label of the mean it derives from, so both name the
    // same window.
    if (const Measurement* mean = findMergeMetric(main, metric::power_w_mean)) {
      pct.thermal = mean->thermal;
      pct.load = mean->load;
      pct.window = mean->window;
    }
    setMetric(main, metric::power_pct_of_limit_mean, pct);
  }

  // A failure travels with a strictly worse status, and main's existing failure is kept. A side of
  // equal rank therefore changes neither.
  if (mergeSeverityRank(side.status) > mergeSeverityRank(main.status)) {
    main.status = side.status;
    if (side.failure && !main.failure) main.failure = side.failure;
  }

  for (Id id : {metric::power_collapse_flag, metric::stress_incomplete_flag, metric::window_under_powered_flag,
                metric::hotspot_window_power_target_miss_flag, metric::power_reading_suspect_flag,
                metric::recipe_bail_fired_flag, metric::graphics_burn_child_failed_flag, metric::throttled_thermal_flag,
                metric::throttled_power_brake_flag, metric::hotspot_over_throttle_proxy_flag,
                metric::heater_aborted_flag}) {
    // Flags are raised here and not cleared, so the order in which side windows are merged does
    // not change the outcome.
    if (metricOr(side, id, 0) > 0) raiseFlag(main, id);
  }
  // This flag works the other way round: 0 is the bad value. The pointer test is needed because an
  // absent flag must not count as 0, and a side value of 1 does not lift a 0 already in main.
  if (const Measurement* sane = findMergeMetric(side, metric::telemetry_sane_flag); sane && sane->v == 0)
    setMetric(main, metric::telemetry_sane_flag, Measurement(0.0));

  keepHigherMetric(main, side, metric::xid_critical_count_peak);
  mergeXidEvidence(main, side);
  keepHigherMetric(main, side, metric::soak_longest_stall_s_peak);
  sumMergeIfSideHolds(main, side, metric::soak_stall_count);
  sumMergeIfSideHolds(main, side, metric::power_samples_rejected_count);
  keepHigherMetric(main, side, metric::soak_sample_gap_s_peak);
  mergeSelfTestFlags(main, side);
  // Runs after mergeSelfTestFlags, which may already have brought in side's whole evidence; the
  // duplicate search then finds the clause there.
  mergeNotLoadedEvidence(main, side);
  sumMergeIfSideHolds(main, side, metric::soak_active_unobserved_s_sum);
}

void mergeSideWindow(GpuModuleResult& main, const GpuModuleResult& side) {
  // The profile goes first, before the next line raises the mean it compares.
  adoptPowerProfile(main, side);
  keepHigherMetric(main, side, metric::power_w_mean);
  keepHigherMergePeaks(main, side);
  mergeTemperatures(main, side);
  mergeFanRpm(main, side);
  // A zero count is passed over so that main does not gain an entry for it. Counts are not added:
  // 3 in main and 5 in side leave 5.
  if (metricOr(side, metric::soak_vram_mismatches_count, 0) > 0)
    keepHigherMetric(main, side, metric::soak_vram_mismatches_count);
  mergeWindowTotals(main, side);
}

void mergeMemoryWindow(GpuModuleResult& main, const GpuModuleResult& side, int /*memory_window_s*/) {
  // Two entries keep their name, because writeSoakWindowMetrics stores the held peak and the
  // load-observed flag under memory_window names from the start.
  static const MergeRename kRenames[] = {
      {metric::soak_s_sum, metric::memory_window_s},
      {metric::power_w_mean, metric::memory_window_power_w_mean},
      {metric::power_pct_of_limit_mean, metric::memory_window_power_pct_of_limit},
      {metric::vram_copy_gbps_mean, metric::memory_window_gbps_mean},
      {metric::memctrl_utilization_frac_mean, metric::memory_window_memctrl_frac_mean},
      {metric::soak_memory_clock_mhz_mean, metric::memory_window_memory_clock_mhz_mean},
      {metric::memory_c_peak, metric::memory_window_memory_c_peak},
      {metric::power_w_median, metric::memory_window_power_w_median},
      {metric::power_w_floor, metric::memory_window_power_w_floor},
      {metric::power_ratio_cv, metric::memory_window_power_ratio_cv},
      {metric::power_w_peak, metric::memory_window_power_w_peak},
      {metric::memory_window_power_w_held_peak, metric::memory_window_power_w_held_peak},
      {metric::memory_window_load_observed_flag, metric::memory_window_load_observed_flag},
      {metric::soak_duty_cycle_frac, metric::memory_window_duty_cycle_frac},
      {metric::soak_stall_count, metric::memory_window_stall_count},
      {metric::soak_heater_iterations_count, metric::memory_window_iterations_count},
      {metric::soak_vram_mismatches_count, metric::memory_window_vram_mismatches_count},
      {metric::soak_vram_coverage_bytes, metric::memory_window_vram_coverage_bytes},
  };
  for (const MergeRename& r : kRenames) copyMetricAs(main, side, r.from, r.to);
  keepHigherMergePeaks(main, side);
  mergeTemperatures(main, side);
  mergeFanRpm(main, side);
  // The reverse of the peaks: the lower voltage wins, and a main without a floor takes side's.
  if (const Measurement* floor = findMergeMetric(side, metric::core_voltage_mv_floor)) {
    const Measurement* own = findMergeMetric(main, metric::core_voltage_mv_floor);
    if (!own || own->v > floor->v) copyMergeMetric(main, side, metric::core_voltage_mv_floor);
  }
  mergeWindowTotals(main, side);
}

void copyEdgeWindowMetrics(GpuModuleResult& main, const GpuModuleResult& side, int planned_edge_window_s) {
  setMetric(main, metric::edge_window_s,
            Measurement(metricOr(side, metric::soak_s_sum, static_cast<double>(planned_edge_window_s))));
  static const MergeRename kRenames[] = {
      {metric::power_w_mean, metric::edge_window_power_w_mean},
      {metric::power_w_peak, metric::edge_window_power_w_peak},
      {metric::power_pct_of_limit_mean, metric::edge_window_power_pct_of_limit},
      {metric::edge_c_peak, metric::edge_window_edge_c_peak},
      {metric::hotspot_c_peak, metric::edge_window_hotspot_c_peak},
      {metric::soak_plateau_fired_flag, metric::edge_window_plateau_fired_flag},
      {metric::soak_plateau_exit_s, metric::edge_window_plateau_exit_s},
      {metric::edge_c_plateau_s, metric::edge_window_edge_c_plateau_s},
      {metric::power_w_median, metric::edge_window_power_w_median},
      {metric::power_w_floor, metric::edge_window_power_w_floor},
      {metric::power_ratio_cv, metric::edge_window_power_ratio_cv},
  };
  for (const MergeRename& r : kRenames) copyMetricAs(main, side, r.from, r.to);
  // The figures just copied stay readable under edge_window names, even where main's higher value
  // wins in this merge.
  mergeSideWindow(main, side);
}

void copyHotspotWindowMetrics(GpuModuleResult& r) {
  // The two throttle shares are included because adoptPowerProfile may later replace main's with
  // those of a side window that drew more power.
  static const MergeRename kRenames[] = {
      {metric::power_w_mean, metric::hotspot_window_power_w_mean},
      {metric::power_w_peak, metric::hotspot_window_power_w_peak},
      {metric::power_pct_of_limit_mean, metric::hotspot_window_power_pct_of_limit},
      {metric::hotspot_c_peak, metric::hotspot_window_hotspot_c_peak},
      {metric::hotspot_c_mean, metric::hotspot_window_hotspot_c_mean},
      {metric::edge_c_peak, metric::hotspot_window_edge_c_peak},
      {metric::soak_s_sum, metric::hotspot_window_s},
      {metric::soak_plateau_fired_flag, metric::hotspot_window_plateau_fired_flag},
      {metric::soak_plateau_exit_s, metric::hotspot_window_plateau_exit_s},
      {metric::power_w_median, metric::hotspot_window_power_w_median},
      {metric::power_w_floor, metric::hotspot_window_power_w_floor},
      {metric::power_ratio_cv, metric::hotspot_window_power_ratio_cv},
      {metric::throttle_thermal_frac, metric::hotspot_window_throttle_thermal_frac},
      {metric::throttle_power_cap_frac, metric::hotspot_window_throttle_power_cap_frac},
  };
  for (const MergeRename& x : kRenames)
    if (const Measurement* m = findMergeMetric(r, x.from)) r.metrics[metricName(x.to)] = *m;
}

}  // namespace xk
