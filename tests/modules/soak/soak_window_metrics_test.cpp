// What a soak window's totals become: metrics, evidence and the window's verdict.
#include "modules/soak/soak_window_metrics.h"

#include <gtest/gtest.h>

#include <optional>

namespace xk::soak_window_metrics_test {

namespace {

// Feeds hand-built window totals to writeSoakWindowMetrics and checks what comes out: metrics and
// evidence text in the GpuModuleResult, and the returned verdict. Tests start from a steady window
// or from blank stats and change a few fields, so a different outcome traces back to those fields.
// Lookups return an optional, which keeps a metric that was not written apart from one written as
// 0; EXPECT_FALSE on a lookup means the key is absent.
std::optional<double> windowValue(const GpuModuleResult& r, const char* key) { return findMetricValue(r, key); }

TestConfig windowConfig(const char* window) {
  TestConfig cfg;
  cfg.cap_source = window;
  return cfg;
}

// A window of 60 scored seconds at 250 W of a 300 W limit, with an edge of 70 C.
SoakWindowStats steadyWindow() {
  // Sum, count and kept readings have to agree: 250 W times 300 readings gives a mean of 250, and
  // 300 readings at the 200 ms sample period fill the 60 s. Keeping all 300 equal readings is what
  // gives a spread of exactly 0.
  SoakWindowStats s;
  s.soak_s = 60;
  s.compute_units = 4;
  s.activity.scored_s = 60;
  s.activity.active_s = 60;
  s.power_samples = 300;
  s.power_w_sum = 250.0 * 300;
  s.power_samples_w.assign(300, 250.0f);
  s.power_w_peak = 260;
  s.power_limit_w = 300;
  s.edge_c_peak = 70;
  return s;
}

TEST(SoakWindowMetrics, AlwaysWrittenKeysAndTheCodecNote) {
  SoakWindowStats s = steadyWindow();
  s.hot_codec.setup_error = "this build has no nvJPEG load";
  GpuModuleResult r;
  // Text already present has to survive, with the new note appended after two spaces.
  r.evidence = "earlier";
  const SoakWindowVerdict v = writeSoakWindowMetrics(windowConfig("any"), s, r);
  EXPECT_FALSE(v.throttled_thermal);
  EXPECT_FALSE(v.stress_incomplete);
  EXPECT_EQ(v.critical_xids, 0);
  EXPECT_EQ(windowValue(r, "sample_period_ms"), 200);
  EXPECT_EQ(windowValue(r, "warmup_cut_s"), 2);
  EXPECT_EQ(windowValue(r, "soak_s_sum"), 60);
  EXPECT_EQ(windowValue(r, "compute_unit_total_count"), 4);
  EXPECT_EQ(windowValue(r, "telemetry_sane_flag"), 1);
  EXPECT_EQ(windowValue(r, "soak_duty_cycle_frac"), 1);
  EXPECT_EQ(windowValue(r, "heater_grade_hbm_flag"), 0);
  EXPECT_EQ(windowValue(r, "power_pct_of_limit_mean"), 250.0 * 100 / 300);
  EXPECT_EQ(windowValue(r, "codec_hot_tail_incomplete_flag"), 1);
  EXPECT_FALSE(windowValue(r, "codec_hot_flag"));
  EXPECT_EQ(r.evidence,
            "earlier  hot JPEG codec check did not run (this build has no nvJPEG load), so the media engine was not "
            "exercised while hot");
  const Measurement& mean = r.metrics.at("power_w_mean");
  EXPECT_EQ(mean.v, 250);
  EXPECT_EQ(mean.n, 300);
  EXPECT_EQ(mean.sd, 0);
  EXPECT_EQ(mean.thermal, ThermalPhase::hot_unasserted);
  EXPECT_EQ(mean.load, LoadPhase::steady);
  EXPECT_EQ(mean.window, "any");
  EXPECT_FALSE(windowValue(r, "memory_window_load_observed_flag"));
  EXPECT_FALSE(windowValue(r, "memory_window_power_w_held_peak"));
}

TEST(SoakWindowMetrics, PowerMeanHasNoSpreadWhenNotEveryReadingWasKept) {
  SoakWindowStats s;
  // Five readings were counted but four kept. The mean uses the running sum, 1000 / 5 = 200, while
  // the spread needs every reading and is reported as -1. Median and floor come from the kept
  // four: sorted 190, 200, 200, 210 they give 200 and 190.
  s.power_samples = 5;
  s.power_w_sum = 1000;
  s.power_samples_w = {190, 200, 210, 200};
  GpuModuleResult r;
  writeSoakWindowMetrics(windowConfig("power"), s, r);
  EXPECT_EQ(r.metrics.at("power_w_mean").v, 200);
  EXPECT_EQ(r.metrics.at("power_w_mean").sd, -1);
  EXPECT_EQ(windowValue(r, "power_w_median"), 200);
  EXPECT_EQ(windowValue(r, "power_w_floor"), 190);

  // With nothing sampled the keys stay absent; a 0 would read as a measured 0 W.
  SoakWindowStats none;
  GpuModuleResult empty;
  writeSoakWindowMetrics(windowConfig("power"), none, empty);
  for (const char* key : {"power_w_mean", "power_pct_of_limit_mean", "power_w_median", "power_w_floor",
                          "power_collapse_flag", "scored_s_sum", "soak_sample_gap_s_peak"})
    EXPECT_FALSE(windowValue(empty, key)) << key;
}

TEST(SoakWindowMetrics, HardwareXidsAreCountedAndNameAStall) {
  const struct {
    int32_t stalls;
    std::optional<double> code;
  } cases[] = {{2, 48}, {0, std::nullopt}};
  for (const auto& c : cases) {
    SoakWindowStats s = steadyWindow();
    // Two of the three codes count as critical, with or without a stall. The stall is named after
    // 48 although 79 stands before it, so the choice does not follow list order.
    s.xids = {13, 79, 48};
    s.activity.stall_count = c.stalls;
    s.activity.longest_stall_s = 4;
    GpuModuleResult r;
    const SoakWindowVerdict v = writeSoakWindowMetrics(windowConfig("any"), s, r);
    EXPECT_EQ(v.critical_xids, 2);
    EXPECT_EQ(windowValue(r, "xid_critical_count_peak"), 2);
    EXPECT_EQ(windowValue(r, "soak_stall_fault_xid_code"), c.code);
  }
}

TEST(SoakWindowMetrics, SuspectPowerIsInsaneAndExcusesNoStall) {
  // A peak of 205 W against a 220 W limit looks like a power-limited card, which would explain 30
  // inactive seconds out of 60. An edge of only 40 C contradicts that draw, so the reading cannot
  // serve as the excuse and the stall counts.
  SoakWindowStats s;
  s.soak_s = 60;
  s.power_samples = 100;
  s.power_w_sum = 200.0 * 100;
  s.power_w_peak = 205;
  s.power_limit_w = 220;
  s.edge_c_peak = 40;
  s.activity.scored_s = 60;
  s.activity.active_s = 30;
  s.activity.stall_count = 1;
  GpuModuleResult r;
  EXPECT_TRUE(writeSoakWindowMetrics(windowConfig("any"), s, r).stress_incomplete);
  EXPECT_EQ(windowValue(r, "power_reading_suspect_flag"), 1);
  EXPECT_EQ(windowValue(r, "telemetry_sane_flag"), 0);
  EXPECT_EQ(windowValue(r, "stress_incomplete_flag"), 1);

  // The same readings with a believable edge: the card was power-limited, so the stall is excused.
  s.edge_c_peak = 70;
  // A fresh result is needed: the suspect flag written by the first call would still be in r.
  GpuModuleResult limited;
  EXPECT_FALSE(writeSoakWindowMetrics(windowConfig("any"), s, limited).stress_incomplete);
  EXPECT_EQ(windowValue(limited, "telemetry_sane_flag"), 1);
  EXPECT_FALSE(windowValue(limited, "power_reading_suspect_flag"));
}

TEST(SoakWindowMetrics, InsaneReadingsTable) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture. Each row spoils its own steady
    // window; the shutdown row, for example, puts the limit at 68 C, below the steady edge of 70
    // C.
    void (*change)(SoakWindowStats&);
  } cases[] = {
      {"dead power", [](SoakWindowStats& s) { s.utilization_pct_peak = 95, s.power_w_peak = 40; }},
      {"edge above 150", [](SoakWindowStats& s) { s.edge_c_peak = 151; }},
      {"edge above shutdown", [](SoakWindowStats& s) { s.thresholds_read = true, s.shutdown_c = 68; }},
      {"dead clock", [](SoakWindowStats& s) { s.utilization_pct_peak = 95, s.core_clock_mhz_floor = 0; }},
  };
  for (const auto& c : cases) {
    SoakWindowStats s = steadyWindow();
    c.change(s);
    GpuModuleResult r;
    writeSoakWindowMetrics(windowConfig("any"), s, r);
    EXPECT_EQ(windowValue(r, "telemetry_sane_flag"), 0) << c.name;
    EXPECT_FALSE(windowValue(r, "power_reading_suspect_flag")) << c.name;
  }
}

TEST(SoakWindowMetrics, PowerCollapseNeedsFortyFiveScoredSeconds) {
  const struct {
    double scored_s;
    bool collapsed;
  } cases[] = {{44.8, false}, {45, true}};
  for (const auto& c : cases) {
    // The mean of 100 W is half the peak and a third of the limit. Active time equals scored time,
    // so no idle time blurs the verdict, and exactly 45 s already qualifies.
    SoakWindowStats s;
    s.soak_s = 60;
    s.activity.scored_s = c.scored_s;
    s.activity.active_s = c.scored_s;
    s.power_samples = 200;
    s.power_w_sum = 100.0 * 200;
    s.power_w_peak = 200;
    s.power_limit_w = 300;
    s.edge_c_peak = 60;
    GpuModuleResult r;
    EXPECT_EQ(writeSoakWindowMetrics(windowConfig("any"), s, r).stress_incomplete, c.collapsed);
    EXPECT_EQ(windowValue(r, "power_collapse_flag").has_value(), c.collapsed);
  }
}

TEST(SoakWindowMetrics, ThermalThrottlingNeedsAReportedSlowdown) {
  const struct {
    uint32_t slowdown_c;
    bool hw_thermal;
    bool throttled;
  } cases[] = {{0, false, false}, {65, false, true}, {90, false, false}, {0, true, true}};
  // The steady edge is 70 C: a slowdown point of 65 is exceeded, 90 is not, and 0 means none was
  // reported. A hardware thermal signal is enough by itself. The power cap is seen in all four
  // rows but reported only where heat is not the cause.
  for (const auto& c : cases) {
    SoakWindowStats s = steadyWindow();
    s.thresholds_read = true;
    s.slowdown_c = c.slowdown_c;
    s.hw_thermal_seen = c.hw_thermal;
    s.sw_power_cap_seen = true;
    GpuModuleResult r;
    EXPECT_EQ(writeSoakWindowMetrics(windowConfig("any"), s, r).throttled_thermal, c.throttled) << c.slowdown_c;
    EXPECT_EQ(windowValue(r, "throttled_thermal_flag").has_value(), c.throttled);
    EXPECT_EQ(windowValue(r, "throttled_power_cap_flag").has_value(), !c.throttled);
  }
}

TEST(SoakWindowMetrics, TheMemoryWindowReportsItsHeldPowerAndLoad) {
  SoakWindowStats s = steadyWindow();
  s.power_hold.held_w = 240;
  s.activity.progress_seen = true;
  GpuModuleResult r;
  writeSoakWindowMetrics(windowConfig("memheat"), s, r);
  EXPECT_EQ(windowValue(r, "memory_window_power_w_held_peak"), 240);
  EXPECT_EQ(windowValue(r, "memory_window_load_observed_flag"), 1);
  EXPECT_EQ(r.metrics.at("power_w_mean").window, "memheat");
}

TEST(SoakWindowMetrics, AStallOpenAtTheEndCountsFromThreeSeconds) {
  const struct {
    double began_s;
    bool counted;
  } cases[] = {{57.5, false}, {57, true}};
  for (const auto& c : cases) {
    SoakWindowStats s = steadyWindow();
    // Nothing closes this stall, so it runs to the 60 s end: 2.5 s from 57.5 is dropped, exactly 3
    // s from 57 counts.
    s.activity.stall_start_s = c.began_s;
    GpuModuleResult r;
    writeSoakWindowMetrics(windowConfig("any"), s, r);
    EXPECT_EQ(windowValue(r, "soak_stall_count").has_value(), c.counted) << c.began_s;
  }
}

}  // namespace
}  // namespace xk::soak_window_metrics_test
