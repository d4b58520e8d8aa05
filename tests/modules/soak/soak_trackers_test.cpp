// The trackers a soak window feeds with its samples, and the window's timing rules.
#include "modules/soak/soak_trackers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace xk::soak_trackers_test {
namespace {

// Feeds samples every 0.25 s (exact in binary) from 0.25 to `until`; `progress(t)` gives the
// memory heater's bytes, `power_ok(t)` the loop's power judgement.
void feedMemoryHeater(SoakActivityTracker& a, double until, const std::function<double(double)>& progress,
                      const std::function<bool(double)>& power_ok = [](double) { return true; }) {
  for (int i = 1; i * 0.25 <= until; ++i) {
    const double t = i * 0.25;
    HeaterProgress p;
    p.memory_heater = true;
    p.memory_bytes = progress(t);
    a.addSample(t, true, power_ok(t), p);
  }
}

TEST(SoakActivityTracker, SteadyProgressIsAllActive) {
  SoakActivityTracker a;
  feedMemoryHeater(a, 60, [](double t) { return t * 1e9; });
  EXPECT_EQ(a.active_s, a.scored_s);
  EXPECT_EQ(a.scored_s, 60);
  EXPECT_EQ(a.activityDuty(), 1);
  EXPECT_EQ(a.stall_count, 0);
  EXPECT_TRUE(a.memoryLoadObserved());
}

TEST(SoakActivityTracker, AStallCountsFromThreeSeconds) {
  // Progress stops at 10 s; the load is starved from 12 s, so the stall opens there and ends when
  // the progress returns.
  const struct {
    double resume_s;
    int32_t stalls;
  } cases[] = {{14.5, 0}, {15, 1}, {20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resume_s);
    SoakActivityTracker a;
    feedMemoryHeater(a, 30, [&](double t) { return t < 10 || t >= c.resume_s ? t : 10.0; });
    EXPECT_EQ(a.stall_count, c.stalls);
    EXPECT_EQ(a.longest_stall_s, c.stalls ? c.resume_s - 12 : 0);
    EXPECT_EQ(a.starved_s, c.resume_s - 12);
    EXPECT_FALSE(a.memoryLoadObserved());
  }
}

TEST(SoakActivityTracker, AStallOpenAtTheEndIsClosedThere) {
  SoakActivityTracker a;
  feedMemoryHeater(a, 14.5, [](double t) { return t < 10 ? t : 10.0; });
  a.closeStall(14.5);
  EXPECT_EQ(a.stall_count, 0);  // 2.5 s
  SoakActivityTracker b;
  feedMemoryHeater(b, 15, [](double t) { return t < 10 ? t : 10.0; });
  b.closeStall(15);
  EXPECT_EQ(b.stall_count, 1);
}

TEST(SoakActivityTracker, ALongGapIsActiveButUnobserved) {
  SoakActivityTracker a;
  HeaterProgress p;
  p.memory_heater = true;
  for (double t : {0.25, 0.5, 0.75, 1.0, 4.0, 4.25}) {
    p.memory_bytes = t;
    a.addSample(t, true, true, p);
  }
  EXPECT_EQ(a.active_s, 4.25);
  EXPECT_EQ(a.unobserved_s, 3);
  EXPECT_EQ(a.gap_peak_s, 3);
  EXPECT_EQ(a.stall_count, 0);
  EXPECT_FALSE(a.memoryLoadObserved());  // a gap of 2 s or more hides the load
}

TEST(SoakActivityTracker, CollapsedPowerIsIdleAndOpensAStall) {
  SoakActivityTracker a;
  feedMemoryHeater(a, 30, [](double t) { return t; }, [](double t) { return t <= 10 || t > 20; });
  EXPECT_EQ(a.idle_s, 10);
  EXPECT_EQ(a.stall_count, 1);
  EXPECT_EQ(a.longest_stall_s, 10);  // from the first collapsed sample to the first good one
  EXPECT_FALSE(a.memoryLoadObserved());
}

// The tensor-recipe heater refills every 1.5 s until `last_refill_s`, then again from `resume_s`.
SoakActivityTracker refillStory(double last_refill_s, double resume_s, double until) {
  SoakActivityTracker a;
  HeaterProgress p;
  p.tensor_heater = true;
  p.counters = 1;
  for (int i = 1; i * 0.25 <= until; ++i) {
    const double t = i * 0.25;
    const bool refilled =
        (t <= last_refill_s && std::fmod(t, 1.5) == 0) || (t >= resume_s && std::fmod(t - resume_s, 1.5) == 0);
    if (refilled) {
      p.counter[0] += 1;
      p.counter_time_s[0] = t;
      p.tensor_refills = p.counter[0];
      p.tensor_started = true;
    }
    a.addSample(t, true, true, p);
  }
  return a;
}

TEST(SoakActivityTracker, RefillCountersWidenTheStepAndPauseAnOverdueHeater) {
  const SoakActivityTracker steady = refillStory(30, 100, 30);
  EXPECT_EQ(steady.first_step_s[0], 1.5);
  EXPECT_EQ(steady.widened_step_s[0], 1.5);
  EXPECT_EQ(steady.widened_at_s, 3);
  EXPECT_EQ(steady.starved_s, 0);
  EXPECT_EQ(steady.stall_count, 0);
  // Samples between refills change no counter but count as active while nothing is overdue.
  EXPECT_EQ(steady.active_s, 30);

  // Last refill at 6 s, step 1.5 s: overdue from 8 s, starved from 9 s. A refill at 8.5 s ends
  // the pause: its seconds were active after all.
  const SoakActivityTracker returned = refillStory(6, 8.5, 20);
  EXPECT_EQ(returned.starved_s, 0);
  EXPECT_EQ(returned.active_s, 20);
  EXPECT_EQ(returned.pause_start_s, -1);

  // Back only at 15 s: the pause from 8 s became starved time and a counted stall.
  const SoakActivityTracker starved = refillStory(6, 15, 20);
  EXPECT_EQ(starved.starved_s, 7);
  EXPECT_EQ(starved.stall_count, 1);
  EXPECT_EQ(starved.longest_stall_s, 7);
  EXPECT_EQ(starved.longest_step_s[0], 9);
}

TEST(PowerHoldTracker, HoldsTheLeastPowerOfEachTwoSecondSpan) {
  PowerHoldTracker h;
  h.add(0, 300);
  h.add(1, 250);
  EXPECT_EQ(h.held_w, 0);
  h.add(2, 320);
  EXPECT_EQ(h.held_w, 250);
  h.add(3, 330);
  EXPECT_EQ(h.held_w, 250);
  h.add(4, 340);
  EXPECT_EQ(h.held_w, 320);
}

TEST(PowerTrend, TwelveBucketsOfTheLastTwoMinutes) {
  PowerTrend trend;
  for (int i = 0; i <= 1300; ++i) {
    const double t = i * 0.1;
    const bool edge = !(t >= 60 && t < 70);  // one bucket of the last 120 s without an edge reading
    trend.add(t, edge, 70 + (t >= 100 ? 0.5 : 0), true, 270, 300);
  }
  HotTailReadings r = trend.summarize(130);
  EXPECT_TRUE(r.full_span);
  EXPECT_FALSE(r.edge_every_bucket);
  EXPECT_EQ(r.edge_spread_c, 0);
  EXPECT_TRUE(r.share_every_bucket);
  EXPECT_NEAR(r.share_mean, 0.9, 1e-12);

  PowerTrend full;
  for (int i = 0; i <= 1300; ++i) full.add(i * 0.1, true, 70 + (i >= 1000 ? 0.5 : 0), false, 0, 0);
  r = full.summarize(130);
  EXPECT_TRUE(r.edge_every_bucket);
  EXPECT_NEAR(r.edge_spread_c, 0.5, 1e-9);
  EXPECT_FALSE(r.share_every_bucket);
  PowerTrend young;
  young.add(50, true, 60, true, 100, 200);
  EXPECT_FALSE(young.summarize(100).full_span);
}

TEST(ModulePowerStats, KeepsCollectedRecordsOnly) {
  ModulePowerStats m;
  ModulePowerReading r;
  r.average_w = {500, ReadingState::collected};
  r.current_limit_w = {700, ReadingState::collected};
  r.state = ReadingState::collected;
  m.add(r, false);
  r.average_w.value = 450;
  r.default_limit_w = {800, ReadingState::collected};
  m.add(r, true);
  r.average_w.value = 900;
  r.state = ReadingState::unavailable;
  m.add(r, true);
  EXPECT_EQ(m.peak_w, 500);
  ASSERT_EQ(m.samples_w.size(), 1u);
  EXPECT_EQ(m.samples_w[0], 450);
  EXPECT_EQ(m.limit_w, 700);
  EXPECT_EQ(m.default_limit_w, 800);
}

TEST(SoakWindowTiming, TailsOverrunsAndHeaterRoles) {
  EXPECT_EQ(hotCheckTailSeconds(0, 45, 600), 0);
  EXPECT_EQ(hotCheckTailSeconds(15, 45, 600), 45);
  EXPECT_EQ(hotCheckTailSeconds(15, 45, 40), 15);

  EXPECT_EQ(hotCheckOverrun(true, true, 10, 20), 0);
  EXPECT_EQ(hotCheckOverrun(false, false, 10, 20), 0);
  EXPECT_EQ(hotCheckOverrun(false, true, 10, 20), 1);
  EXPECT_EQ(hotCheckOverrun(false, true, 20, 20), 2);

  double end = 60, codec = 55;
  extendWindowEnd(1, 61, 5, end, codec);
  EXPECT_DOUBLE_EQ(end, 66.2);
  EXPECT_DOUBLE_EQ(codec, 61.2);
  extendWindowEnd(2, 70, 5, end, codec);
  EXPECT_EQ(end, 70);
  EXPECT_EQ(codec, 71);

  EXPECT_TRUE(fp32HeaterRuns(true, false, false, MmaRole::Die));
  EXPECT_TRUE(fp32HeaterRuns(false, true, false, MmaRole::Die));
  EXPECT_FALSE(fp32HeaterRuns(true, true, true, MmaRole::Die));
  EXPECT_TRUE(fp32HeaterRuns(true, true, true, MmaRole::Memory));
  EXPECT_FALSE(fp32HeaterRuns(false, true, false, MmaRole::MemoryStream));
  EXPECT_TRUE(memoryHeaterFallback(true, false, MmaRole::Memory));
  EXPECT_FALSE(memoryHeaterFallback(true, false, MmaRole::Die));
  EXPECT_FALSE(memoryHeaterFallback(true, true, MmaRole::MemoryStream));
}

}  // namespace
}  // namespace xk::soak_trackers_test
