// The running view's models: stages, step line, countdown and elapsed time, zones and rate, the
// stuck notice, and the live tiles with their peaks and chart ranges.
#include "gui/model/run_progress.h"

#include "core/texts.h"

#include "tests/gui/model_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace xk::gui::run_progress_test {
namespace {

RunDisplay soak(int32_t soakSeconds, int32_t expected) {
  RunDisplay d;
  d.phase = 1;
  d.step = "burnin";
  d.stage = static_cast<int32_t>(StageKind::stress);
  d.soak_seconds = soakSeconds;
  d.expected_heat_s = expected;
  d.step_count = 3;
  d.step_units = {0, 2, 4};
  return d;
}

StepRecord finished(const std::string& name, StageKind stage = StageKind::performance) {
  StepRecord r;
  r.name = name;
  r.stage = stage;
  r.status = Status::Pass;
  r.mark = StepMark::Passed;
  return r;
}

std::vector<std::string> titles(const RunProgress& p) {
  std::vector<std::string> out;
  for (const StageMark& mark : p.stages) out.push_back(mark.title);
  return out;
}

TEST(RunProgress, TheLoadStageCountsDownThenFinishesAndAStopFreezesTheClock) {
  const RunDisplay d = soak(900, 0);
  const int64_t start = 1'000'000;
  struct Case {
    int64_t after_ms;
    bool stopping;
    std::string time, approx, note;
  };
  const Case cases[] = {
      {0, false, "15:00", "approx.", "expected on this card"},
      {1, false, "15:00", "approx.", "expected on this card"},  // the remainder rounds up
      {146'000, false, "12:34", "approx.", "expected on this card"},
      {146'000, true, "12:34", "approx.", "Stopping\xE2\x80\xA6 the current step finishes first"},
      {900'000, false, "Finishing", "", "longer than expected \xC2\xB7 the last checks under load are finishing"},
  };
  for (const Case& c : cases) {
    const RunProgress p = buildRunProgress(d, "", {start + c.after_ms, start, false, c.stopping});
    EXPECT_EQ(p.eta_mode, EtaMode::Countdown);
    EXPECT_EQ(p.time_text, c.time) << c.after_ms;
    EXPECT_EQ(p.approx_text, c.approx) << c.after_ms;
    EXPECT_EQ(p.note, c.note) << c.after_ms;
  }
  RunDisplay adaptive = soak(900, 628);
  adaptive.adaptive = true;
  const RunProgress p = buildRunProgress(adaptive, "", {start, start, false, false});
  EXPECT_EQ(p.time_text, "10:28") << "the expected length beats the planned one";
  EXPECT_EQ(p.note, "expected on this card \xC2\xB7 ends earlier when temperatures settle");
}

// While a stop waits for the step in flight, that step's timer runs on, and the note says why the
// run goes on.
TEST(RunProgress, TheStepTimerRunsOnWhileStopping) {
  RunDisplay d;
  d.phase = 1;
  d.step = "gemm";
  d.stage = static_cast<int32_t>(StageKind::performance);
  d.step_started_ms = 10'000;
  RunTick tick{70'000, 0, false, true};  // stop pressed at 01:00 of the step
  tick.nowMs = 135'000;
  const RunProgress p = buildRunProgress(d, "", tick);
  EXPECT_EQ(p.time_text, "02:05");
  EXPECT_EQ(p.note, tr("gui.run.stopping"));
}

TEST(RunProgress, ElapsedTimeStagesStepLineAndCounter) {
  RunDisplay d;
  d.phase = 1;
  d.step = "gemm";
  d.stage = static_cast<int32_t>(StageKind::performance);
  d.step_units = {1, 1};
  d.step_count = 2;
  d.step_started_ms = 10'000;
  struct Case {
    int64_t now;
    std::string time;
  };
  for (const Case& c : {Case{10'000 + 5'999'000, "99:59"}, Case{10'000 + 6'000'999, "100:00"}, Case{5'000, "00:00"}}) {
    const RunProgress p = buildRunProgress(d, "", {c.now, 0, false, false});
    EXPECT_EQ(p.eta_mode, EtaMode::Elapsed);
    EXPECT_EQ(p.time_text, c.time);
    EXPECT_EQ(p.note, "on this step");
  }
  const RunProgress p = buildRunProgress(d, "", {20'000, 0, false, false});
  EXPECT_EQ(titles(p), (std::vector<std::string>{"Detect", "Performance", "Report"}));
  EXPECT_EQ(p.stages[0].state, StageState::Done);
  EXPECT_EQ(p.stages[1].state, StageState::Current);
  EXPECT_EQ(p.stages[2].state, StageState::Pending);
  EXPECT_EQ(p.stage_title, "Performance");
  EXPECT_EQ(p.step_counter, "step 1 of 2");
  EXPECT_EQ(p.zones, std::set<ChipZone>{ChipZone::Compute});
  EXPECT_EQ(p.zone_caption, "GEMM");

  d.steps.push_back(finished("sm-check"));
  d.steps.push_back(finished("gemm"));
  d.step.clear();
  d.step_started_ms = 0;
  const RunProgress after = buildRunProgress(d, "", {20'000, 0, false, false});
  EXPECT_EQ(after.step_counter, "step 2 of 2");
  EXPECT_EQ(after.eta_mode, EtaMode::None);
  EXPECT_TRUE(after.zones.empty());
  EXPECT_TRUE(after.zone_caption.empty());
  EXPECT_EQ(after.zone_steps.at(ChipZone::Compute).passed, (std::vector<std::string>{"sm-check", "gemm"}));
  EXPECT_TRUE(after.zone_steps.at(ChipZone::Compute).failed.empty());
}

TEST(RunProgress, HeatWindowsPrecisionsRatesAndStopping) {
  struct Case {
    std::string step, activity;
    const char* unit;
    double rate;
    std::string title, detail, rate_text;
    std::set<ChipZone> zones;
  };
  const Case cases[] = {
      {"burnin", "memory", "", 0, "heating", "video memory", "", {ChipZone::Memory}},
      {"burnin", "hotspot temp", "", 0, "heating", "chip", "", {ChipZone::Compute, ChipZone::Graphics}},
      {"bandwidth", "", "GB/s", 812.4, "", "", "", {ChipZone::Memory, ChipZone::Cache, ChipZone::Link}},
      {"vram", "", "GB/s", 99.5, "", "", "99.5 GB/s", {ChipZone::Memory}},
      {"vram", "", "GB/s", 100, "", "", "100 GB/s", {ChipZone::Memory}},
      {"vram", "", "GiB", 12.25, "", "", "12.2 GiB", {ChipZone::Memory}},
      {"gemm", "", "TFLOP/s", 412, "", "", "", {ChipZone::Compute}},
  };
  for (const Case& c : cases) {
    RunDisplay d;
    d.phase = 1;
    d.step = c.step;
    d.live.has_rate = c.rate > 0;
    d.live.rate = c.rate;
    std::strncpy(d.live.rate_unit, c.unit, sizeof d.live.rate_unit - 1);
    const RunProgress p = buildRunProgress(d, c.activity, {0, 0, false, false});
    EXPECT_EQ(p.activity_title, c.title) << c.step << " " << c.activity;
    EXPECT_EQ(p.activity_detail, c.detail) << c.step << " " << c.activity;
    EXPECT_EQ(p.rate_text, c.rate_text) << c.step << " " << c.unit;
    EXPECT_EQ(p.zones, c.zones) << c.step << " " << c.activity;
  }
  RunDisplay d;
  d.phase = 1;
  d.step = "gemm";
  const RunProgress fp16 = buildRunProgress(d, "fp16", {0, 0, false, false});
  EXPECT_EQ(fp16.activity_title, "precision under test");
  EXPECT_EQ(fp16.precision, "FP16");
  EXPECT_EQ(fp16.activity_detail.rfind("FP16 (", 0), 0u) << fp16.activity_detail;
  d.step = "burnin";
  const RunProgress stopping = buildRunProgress(d, "memory", {0, 0, false, true});
  EXPECT_TRUE(stopping.zones.empty());
  EXPECT_TRUE(stopping.zone_caption.empty());
  EXPECT_TRUE(stopping.stopping);
}

TEST(RunWatch, StuckLimitsTheHeldActivityAndTheStressStart) {
  RunDisplay d = soak(600, 0);
  EXPECT_EQ(stuckLimitSeconds(d), 1380);
  d.soak_seconds = 1500;
  EXPECT_EQ(stuckLimitSeconds(d), 1680);
  d.stage = static_cast<int32_t>(StageKind::performance);
  EXPECT_EQ(stuckLimitSeconds(d), 240);

  RunWatch w = startRunWatch(1000);
  EXPECT_FALSE(advanceRunWatch(w, d, 1000 + 240'000, false));
  EXPECT_TRUE(advanceRunWatch(w, d, 1000 + 241'000, false));
  EXPECT_FALSE(advanceRunWatch(w, d, 1000 + 241'000, true)) << "no stuck notice once a stop is asked";
  d.steps.push_back(finished("sm-check"));
  EXPECT_FALSE(advanceRunWatch(w, d, 1000 + 242'000, false)) << "a finished step restarts the wait";
  EXPECT_EQ(w.lastStepChangeMs, 1000 + 242'000);

  RunDisplay s = soak(600, 0);
  RunWatch v = startRunWatch(0);
  advanceRunWatch(v, s, 5'000, false);
  EXPECT_EQ(v.stressStartMs, 5'000);
  advanceRunWatch(v, s, 9'000, false);
  EXPECT_EQ(v.stressStartMs, 5'000);
  s.activity = "hotspot temp";
  advanceRunWatch(v, s, 9'100, false);
  EXPECT_EQ(v.shownActivity, "hotspot temp") << "an empty shown activity takes a new one at once";
  s.activity = "memory temp";
  advanceRunWatch(v, s, 9'799, false);
  EXPECT_EQ(v.shownActivity, "hotspot temp") << "held 700 ms";
  advanceRunWatch(v, s, 9'800, false);
  EXPECT_EQ(v.shownActivity, "memory temp");
  s.stage = static_cast<int32_t>(StageKind::health);
  advanceRunWatch(v, s, 10'000, false);
  EXPECT_EQ(v.stressStartMs, 0);
}

TEST(LiveReadings, TilesPeaksRowsAndChartRanges) {
  const IdleSample s = fixtureLoadSample(64.4f, 212.6f, 2520, 1050);
  RunPeaks peaks;
  trackPeaks(peaks, s);
  IdleSample cooler = s;
  cooler.edge_c = 60;
  trackPeaks(peaks, cooler);
  EXPECT_FLOAT_EQ(peaks.chip, 64.4f);
  EXPECT_FALSE(peaks.has_hotspot);

  const LiveReadings r = buildLiveReadings(s, peaks, {60, 61}, {}, {}, {200, 210});
  ASSERT_EQ(r.tiles.size(), 4u);
  EXPECT_EQ(r.tiles[0].label, "Chip temperature");
  EXPECT_EQ(r.tiles[0].value_text, "64");
  EXPECT_EQ(r.tiles[0].unit_text, "\xC2\xB0""C now");
  EXPECT_EQ(r.tiles[0].peak_text, "peak 64 \xC2\xB0""C");
  EXPECT_EQ(r.tiles[0].series, (std::vector<float>{60, 61}));
  EXPECT_FALSE(r.tiles[1].has);
  EXPECT_TRUE(r.tiles[1].value_text.empty() && r.tiles[1].series.empty());
  EXPECT_EQ(r.tiles[3].peak_text, "peak 213 W");
  ASSERT_EQ(r.rows.size(), 2u) << "no fan row without a fan reading";
  EXPECT_EQ(r.rows[0].label, "SM clock");
  EXPECT_EQ(r.rows[0].value, "2520 MHz");
  EXPECT_EQ(r.rows[1].label, "Voltage");
  EXPECT_EQ(r.rows[1].value, "1.05 V");

  struct Range {
    std::vector<float> series;
    double low, high;
  };
  for (const Range& c : {Range{{50, 50, 50}, 47, 53}, Range{{0, 1}, 0, 3}, Range{{}, 0, 0}, Range{{-10, 10}, -12, 12},
                         Range{{200, 300}, 190, 310}}) {
    const auto [low, high] = chartRange(c.series);
    EXPECT_EQ(low, c.low) << c.series.size();
    EXPECT_EQ(high, c.high) << c.series.size();
  }
}

}  // namespace
}  // namespace xk::gui::run_progress_test
