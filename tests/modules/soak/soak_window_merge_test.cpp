// Folding a soak step's side windows into the card's main window result.
#include "modules/soak/soak_window_merge.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/metric_ids.h"

namespace xk::soak_window_merge_test {
namespace {

GpuModuleResult mergeFixture(std::initializer_list<std::pair<const char*, double>> values) {
  GpuModuleResult r;
  r.status = Status::Pass;
  for (const auto& [name, v] : values) r.metrics[name] = Measurement(v);
  return r;
}

std::optional<double> mergedValue(const GpuModuleResult& r, const char* name) { return findMetricValue(r, name); }

Measurement taggedMergeMeasure(double v) {
  Measurement m(v);
  m.n = 40;
  m.sd = 3;
  m.thermal = ThermalPhase::plateau;
  m.load = LoadPhase::steady;
  m.window = "hot";
  m.w = {1, 2};
  return m;
}

void expectSameMergedMeasurement(const Measurement& a, const Measurement& b) {
  EXPECT_EQ(a.v, b.v);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.sd, b.sd);
  EXPECT_EQ(a.thermal, b.thermal);
  EXPECT_EQ(a.load, b.load);
  EXPECT_EQ(a.window, b.window);
  EXPECT_EQ(a.w, b.w);
}

TEST(SoakWindowMerge, MetricOrReadsAnyPresentValueElseTheFallback) {
  GpuModuleResult r = mergeFixture({{"power_w_mean", 0}});
  EXPECT_EQ(metricOr(r, "power_w_mean", 7), 0.0);
  EXPECT_EQ(metricOr(r, "power_w_peak", 7), 7.0);
  EXPECT_EQ(metricOr(r, metric::power_w_mean, 7), 0.0);
}

TEST(SoakWindowMerge, AHigherPoweredSideWindowBringsItsWholePowerProfile) {
  GpuModuleResult main = mergeFixture({{"power_w_mean", 240}, {"power_w_median", 238}, {"power_ratio_cv", 0.02},
                                      {"throttle_board_limit_frac", 0.3}, {"throttle_thermal_frac", 0.1}});
  GpuModuleResult side = mergeFixture({{"power_w_mean", 250}, {"power_w_median", 249}, {"power_w_floor", 230},
                                      {"power_ratio_cv", 0.05}, {"memctrl_utilization_frac_mean", 0.4},
                                      {"video_utilization_frac_mean", 0}, {"throttle_power_cap_frac", 0.6},
                                      {"throttle_thermal_frac", 0}, {"throttle_hardware_thermal_frac", 0},
                                      {"throttle_hardware_brake_frac", 0}, {"throttle_reliability_frac", 0}});
  mergeSideWindow(main, side);
  EXPECT_EQ(mergedValue(main, "power_w_mean"), 250.0);
  EXPECT_EQ(mergedValue(main, "power_w_median"), 249.0);
  EXPECT_EQ(mergedValue(main, "power_w_floor"), 230.0);
  EXPECT_EQ(mergedValue(main, "throttle_power_cap_frac"), 0.6);
  EXPECT_EQ(mergedValue(main, "throttle_thermal_frac"), 0.0);
  EXPECT_FALSE(hasMetric(main, "throttle_board_limit_frac")) << "the profile describes the side window alone";

  // Equal means: the main window keeps its own profile.
  GpuModuleResult keep = mergeFixture({{"power_w_mean", 250}, {"power_w_median", 200}, {"throttle_board_limit_frac", 0.3}});
  mergeSideWindow(keep, side);
  EXPECT_EQ(mergedValue(keep, "power_w_median"), 200.0);
  EXPECT_EQ(mergedValue(keep, "throttle_board_limit_frac"), 0.3);
  EXPECT_FALSE(hasMetric(keep, "power_w_floor"));
}

TEST(SoakWindowMerge, TheHotspotDeltaTravelsWithItsPeakAndMeansAreNotAveraged) {
  GpuModuleResult main = mergeFixture({{"hotspot_c_peak", 88}, {"hotspot_edge_delta_c", 14}, {"edge_c_mean", 70},
                                      {"memory_c_peak", 90}});
  GpuModuleResult side = mergeFixture({{"hotspot_c_peak", 91}, {"edge_c_mean", 60}, {"memory_c_peak", 95}});
  mergeTemperatures(main, side);
  EXPECT_EQ(mergedValue(main, "hotspot_c_peak"), 91.0);
  EXPECT_FALSE(hasMetric(main, "hotspot_edge_delta_c"));
  EXPECT_EQ(mergedValue(main, "edge_c_mean"), 70.0);
  EXPECT_EQ(mergedValue(main, "memory_c_peak"), 95.0);

  // A lower side peak leaves main's delta alone, even when the side brings its own.
  GpuModuleResult hot = mergeFixture({{"hotspot_c_peak", 95}, {"hotspot_edge_delta_c", 14}});
  mergeTemperatures(hot, mergeFixture({{"hotspot_c_peak", 91}, {"hotspot_edge_delta_c", 20}}));
  EXPECT_EQ(mergedValue(hot, "hotspot_edge_delta_c"), 14.0);
}

TEST(SoakWindowMerge, TheWindowThatReadMoreFansDecidesTheSlowestFanPeak) {
  const struct {
    std::optional<double> main_count, main_peak, side_count, side_peak;
    std::optional<double> count, peak;
  } cases[] = {
      {1, std::nullopt, 2, 1800, 2, 1800},
      {2, 1500, 2, 1700, 2, 1700},
      {2, 1700, 2, 1500, 2, 1700},
      {3, 1200.7, 2, 1900, 3, 1200},  // main's values stay, the peak rewritten as a whole number
      {std::nullopt, std::nullopt, 1, 900, 1, std::nullopt},  // one fan has no slowest-fan peak
      {3, 1200, 0, std::nullopt, 3, 1200},
      {2, 1500, std::nullopt, 1900, 2, 1500},                 // a side that read no fan count changes nothing
  };
  for (const auto& c : cases) {
    GpuModuleResult main, side;
    if (c.main_count) main.metrics["fan_rpm_read_count"] = Measurement(*c.main_count);
    if (c.main_peak) main.metrics["fan_rpm_slowest_peak"] = Measurement(*c.main_peak);
    if (c.side_count) side.metrics["fan_rpm_read_count"] = Measurement(*c.side_count);
    if (c.side_peak) side.metrics["fan_rpm_slowest_peak"] = Measurement(*c.side_peak);
    mergeFanRpm(main, side);
    const std::string label = std::to_string(c.main_count.value_or(-1)) + " vs " + std::to_string(c.side_count.value_or(-1));
    EXPECT_EQ(mergedValue(main, "fan_rpm_read_count"), c.count) << label;
    EXPECT_EQ(mergedValue(main, "fan_rpm_slowest_peak"), c.peak) << label;
  }
}

TEST(SoakWindowMerge, AnInconclusiveSideOutranksAWarningMainAndMainKeepsItsOwnFailure) {
  const struct {
    Status main_status;
    const char* main_failure;
    Status side_status;
    const char* side_failure;
    Status want;
    const char* want_failure;
  } cases[] = {
      {Status::Warning, nullptr, Status::Inconclusive, "side lost", Status::Inconclusive, "side lost"},
      {Status::Fail, nullptr, Status::Warning, nullptr, Status::Fail, nullptr},
      {Status::Fail, nullptr, Status::Inconclusive, "side lost", Status::Fail, nullptr},
      {Status::Pass, "main note", Status::Fail, "side lost", Status::Fail, "main note"},
      {Status::Inconclusive, nullptr, Status::Inconclusive, "side lost", Status::Inconclusive, nullptr},
      {Status::Pass, nullptr, static_cast<Status>(9), "odd", Status::Pass, nullptr},
  };
  for (const auto& c : cases) {
    GpuModuleResult main, side;
    main.status = c.main_status;
    side.status = c.side_status;
    if (c.main_failure) main.failure = makeError(FailureKind::driver_error, c.main_failure);
    if (c.side_failure) side.failure = makeError(FailureKind::timeout, c.side_failure);
    mergeWindowTotals(main, side);
    EXPECT_EQ(main.status, c.want) << statusName(c.main_status) << " + " << statusName(c.side_status);
    EXPECT_EQ(main.failure ? std::optional<std::string>(main.failure->context) : std::nullopt,
              c.want_failure ? std::optional<std::string>(c.want_failure) : std::nullopt)
        << statusName(c.main_status) << " + " << statusName(c.side_status);
  }
}

TEST(SoakWindowMerge, TotalsAddFlagsStickAndTelemetryIsSaneOnlyWhenEveryWindowSaysSo) {
  GpuModuleResult main;
  GpuModuleResult side;
  mergeWindowTotals(main, side);
  EXPECT_EQ(mergedValue(main, "soak_s_sum"), 0.0) << "written even when no window had it";
  EXPECT_EQ(mergedValue(main, "verify_threads_failed_count"), 0.0);
  EXPECT_FALSE(hasMetric(main, "soak_stall_count"));

  main = mergeFixture({{"soak_s_sum", 150}, {"soak_stall_count", 1}, {"telemetry_sane_flag", 1},
                      {"power_collapse_flag", 0}, {"soak_longest_stall_s_peak", 4}});
  side = mergeFixture({{"soak_s_sum", 60}, {"soak_stall_count", 2}, {"power_samples_rejected_count", 3},
                      {"telemetry_sane_flag", 0}, {"power_collapse_flag", 2}, {"heater_aborted_flag", 0},
                      {"soak_longest_stall_s_peak", 9}, {"soak_active_unobserved_s_sum", 1.5}});
  mergeWindowTotals(main, side);
  EXPECT_EQ(mergedValue(main, "soak_s_sum"), 210.0);
  EXPECT_EQ(mergedValue(main, "soak_stall_count"), 3.0);
  EXPECT_EQ(mergedValue(main, "power_samples_rejected_count"), 3.0);
  EXPECT_EQ(mergedValue(main, "telemetry_sane_flag"), 0.0);
  EXPECT_EQ(mergedValue(main, "power_collapse_flag"), 1.0);
  EXPECT_FALSE(hasMetric(main, "heater_aborted_flag")) << "a side flag of 0 raises nothing";
  EXPECT_EQ(mergedValue(main, "soak_longest_stall_s_peak"), 9.0);
  EXPECT_EQ(mergedValue(main, "soak_active_unobserved_s_sum"), 1.5);

  // A sane side cannot clear an insane main.
  GpuModuleResult insane = mergeFixture({{"telemetry_sane_flag", 0}});
  mergeWindowTotals(insane, mergeFixture({{"telemetry_sane_flag", 1}}));
  EXPECT_EQ(mergedValue(insane, "telemetry_sane_flag"), 0.0);
}

TEST(SoakWindowMerge, TheShareOfThePowerCapIsRecomputedFromTheMergedMeanWithItsTags) {
  GpuModuleResult main = mergeFixture({{"power_limit_w", 300}, {"power_pct_of_limit_mean", 70}});
  main.metrics["power_w_mean"] = taggedMergeMeasure(210);
  mergeSideWindow(main, mergeFixture({{"power_w_mean", 240}}));
  const Measurement& pct = main.metrics.at("power_pct_of_limit_mean");
  EXPECT_DOUBLE_EQ(pct.v, 80.0);
  EXPECT_EQ(pct.thermal, ThermalPhase::none) << "the side's plain mean won, so are its tags";

  GpuModuleResult own = mergeFixture({{"power_limit_w", 300}});
  own.metrics["power_w_mean"] = taggedMergeMeasure(270);
  mergeSideWindow(own, mergeFixture({{"power_w_mean", 240}}));
  const Measurement& kept = own.metrics.at("power_pct_of_limit_mean");
  EXPECT_DOUBLE_EQ(kept.v, 90.0);
  EXPECT_EQ(kept.thermal, ThermalPhase::plateau);
  EXPECT_EQ(kept.load, LoadPhase::steady);
  EXPECT_EQ(kept.window, "hot");
  EXPECT_EQ(kept.n, 0);

  GpuModuleResult unknown_cap = mergeFixture({{"power_w_mean", 200}, {"power_pct_of_limit_mean", 55}});
  mergeWindowTotals(unknown_cap, GpuModuleResult{});
  EXPECT_EQ(mergedValue(unknown_cap, "power_pct_of_limit_mean"), 55.0);
}

TEST(SoakWindowMerge, SideSelfTestEvidenceOpensTheCardsEvidence) {
  const std::string banner = "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: verify fault injected";
  GpuModuleResult main;
  main.evidence = "hot window held 250 W";
  GpuModuleResult side = mergeFixture({{"verify_injected_flag", 1}});
  side.evidence = banner;
  mergeWindowTotals(main, side);
  EXPECT_EQ(main.evidence, banner + "; hot window held 250 W");
  EXPECT_EQ(mergedValue(main, "verify_injected_flag"), 1.0);

  GpuModuleResult untouched;
  untouched.evidence = "x";
  GpuModuleResult plain_side;
  plain_side.evidence = "side text";
  mergeWindowTotals(untouched, plain_side);
  EXPECT_EQ(untouched.evidence, "x");
}

TEST(SoakWindowMerge, TheSidesXidNoteJoinsMainOnce) {
  const std::string note = "the driver raised hardware-class Xid 79 (fell off the bus) while this ran";
  GpuModuleResult side = mergeFixture({{"xid_critical_count_peak", 1}});
  side.evidence = "window ended early.  " + note + " and more after it";
  side.status = Status::Warning;

  GpuModuleResult main;
  main.evidence = "main text";
  mergeWindowTotals(main, side);
  EXPECT_EQ(main.evidence, "main text  " + note);
  EXPECT_EQ(mergedValue(main, "xid_critical_count_peak"), 1.0);

  GpuModuleResult noted;
  noted.evidence = "the driver raised hardware-class Xid 48 (double-bit ECC) while this ran";
  const std::string before = noted.evidence;
  mergeWindowTotals(noted, side);
  EXPECT_EQ(noted.evidence, before);
}

TEST(SoakWindowMerge, TheMemoryWindowLandsUnderItsOwnNamesAndLeavesMainsMeanPower) {
  GpuModuleResult main = mergeFixture({{"power_w_mean", 280}, {"power_w_median", 279}, {"power_w_peak", 300},
                                      {"core_voltage_mv_floor", 870}, {"soak_s_sum", 150}});
  GpuModuleResult side = mergeFixture({{"soak_s_sum", 120}, {"power_w_peak", 310}, {"power_w_median", 200},
                                      {"memory_window_load_observed_flag", 1}, {"soak_vram_mismatches_count", 2},
                                      {"core_voltage_mv_floor", 850}});
  side.metrics["power_w_mean"] = taggedMergeMeasure(205);
  mergeMemoryWindow(main, side, 120);
  EXPECT_EQ(mergedValue(main, "memory_window_s"), 120.0);
  expectSameMergedMeasurement(main.metrics.at("memory_window_power_w_mean"), taggedMergeMeasure(205));
  EXPECT_EQ(mergedValue(main, "memory_window_power_w_median"), 200.0);
  EXPECT_EQ(mergedValue(main, "memory_window_load_observed_flag"), 1.0);
  EXPECT_EQ(mergedValue(main, "memory_window_vram_mismatches_count"), 2.0);
  EXPECT_FALSE(hasMetric(main, "soak_vram_mismatches_count"));
  EXPECT_EQ(mergedValue(main, "power_w_mean"), 280.0);
  EXPECT_EQ(mergedValue(main, "power_w_median"), 279.0);
  EXPECT_EQ(mergedValue(main, "power_w_peak"), 310.0);
  EXPECT_EQ(mergedValue(main, "core_voltage_mv_floor"), 850.0);
  EXPECT_EQ(mergedValue(main, "soak_s_sum"), 270.0);

  GpuModuleResult lower = mergeFixture({{"core_voltage_mv_floor", 820}});
  mergeMemoryWindow(lower, side, 120);
  EXPECT_EQ(mergedValue(lower, "core_voltage_mv_floor"), 820.0);
}

TEST(SoakWindowMerge, TheHotspotWindowKeepsTheMainWindowsOwnFigures) {
  GpuModuleResult main = mergeFixture({{"power_w_peak", 300}, {"soak_s_sum", 150}, {"hotspot_c_peak", 88},
                                      {"throttle_power_cap_frac", 0.2}});
  main.metrics["power_w_mean"] = taggedMergeMeasure(280);
  copyHotspotWindowMetrics(main);
  mergeSideWindow(main, mergeFixture({{"power_w_mean", 295}, {"power_w_peak", 320}, {"soak_s_sum", 60},
                                     {"hotspot_c_peak", 92}}));
  expectSameMergedMeasurement(main.metrics.at("hotspot_window_power_w_mean"), taggedMergeMeasure(280));
  EXPECT_EQ(mergedValue(main, "hotspot_window_power_w_peak"), 300.0);
  EXPECT_EQ(mergedValue(main, "hotspot_window_s"), 150.0);
  EXPECT_EQ(mergedValue(main, "hotspot_window_hotspot_c_peak"), 88.0);
  EXPECT_EQ(mergedValue(main, "hotspot_window_throttle_power_cap_frac"), 0.2);
  EXPECT_FALSE(hasMetric(main, "hotspot_window_power_w_median"));
  EXPECT_EQ(mergedValue(main, "power_w_mean"), 295.0);
  EXPECT_EQ(mergedValue(main, "soak_s_sum"), 210.0);
  EXPECT_EQ(mergedValue(main, "hotspot_c_peak"), 92.0);
}

TEST(SoakWindowMerge, TheEdgeWindowIsNamedItsPlannedSecondsWhenItReportedNone) {
  GpuModuleResult main = mergeFixture({{"power_w_mean", 200}, {"soak_s_sum", 300}});
  GpuModuleResult side = mergeFixture({{"power_w_mean", 190}, {"edge_c_peak", 71}, {"soak_plateau_fired_flag", 1}});
  copyEdgeWindowMetrics(main, side, 180);
  EXPECT_EQ(mergedValue(main, "edge_window_s"), 180.0);
  EXPECT_EQ(mergedValue(main, "edge_window_power_w_mean"), 190.0);
  EXPECT_EQ(mergedValue(main, "edge_window_edge_c_peak"), 71.0);
  EXPECT_EQ(mergedValue(main, "edge_window_plateau_fired_flag"), 1.0);
  EXPECT_EQ(mergedValue(main, "power_w_mean"), 200.0);
  EXPECT_EQ(mergedValue(main, "edge_c_peak"), 71.0);
  EXPECT_EQ(mergedValue(main, "soak_s_sum"), 300.0);

  GpuModuleResult timed = mergeFixture({{"soak_s_sum", 300}});
  copyEdgeWindowMetrics(timed, mergeFixture({{"soak_s_sum", 140}}), 180);
  EXPECT_EQ(mergedValue(timed, "edge_window_s"), 140.0);
  EXPECT_EQ(mergedValue(timed, "soak_s_sum"), 440.0);
}

}  // namespace
}  // namespace xk::soak_window_merge_test
