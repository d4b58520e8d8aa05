// The plateau axis, the recipe bail, the top-up and the wait that move a soak window's end.
#include "modules/soak/soak_window_end.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::soak_window_end_test {
namespace {

TEST(HotTail, BaseLengthFromTheWindowAndTheCard) {
  EXPECT_EQ(hotCheckBaseSeconds(true, false, 600, 132), 15);
  EXPECT_EQ(hotCheckBaseSeconds(true, false, 10, 2), 5);
  EXPECT_DOUBLE_EQ(hotCheckBaseSeconds(true, false, 60, 64), 11);
  EXPECT_EQ(hotCheckBaseSeconds(false, false, 600, 132), 0);
  EXPECT_EQ(hotCheckBaseSeconds(true, true, 600, 132), 0);
}

PlateauReadings edgeAt(double c) {
  PlateauReadings r;
  r.edge_read = true;
  r.edge_c = c;
  return r;
}

TEST(SoakWindowDetectors, TheAxisPlateauEndsTheWindowFortyFiveSecondsLater) {
  const struct {
    double soak_s;
    double end_s;
  } cases[] = {{600, 165}, {150, 150}};
  for (const auto& c : cases) {
    SoakWindowDetectors d(1, false);
    SoakWindowEnd end = SoakWindowEnd::planned(c.soak_s, 5, 45);
    for (int i = 0; i / 5.0 <= 200 && i / 5.0 <= end.window_end_s; ++i) d.addSample(i / 5.0, edgeAt(80), end);
    EXPECT_TRUE(d.plateau_fired);
    EXPECT_EQ(d.plateau_at_s, 120);
    EXPECT_EQ(end.window_end_s, c.end_s);
    EXPECT_EQ(end.codec_start_s, c.end_s - 5);
    EXPECT_EQ(end.hot_open_s, c.end_s - 45);
    EXPECT_TRUE(d.edge_reached);
    EXPECT_EQ(d.edge_reached_s, 120);
    EXPECT_FALSE(d.hotspot_reached);
  }
  // No axis: the edge plateau is recorded, the end stays.
  SoakWindowDetectors none(0, false);
  SoakWindowEnd end = SoakWindowEnd::planned(300, 5, 15);
  for (int i = 0; i <= 1500; ++i) none.addSample(i / 5.0, edgeAt(80), end);
  EXPECT_FALSE(none.plateau_fired);
  EXPECT_TRUE(none.edge_reached);
  EXPECT_EQ(end.window_end_s, 300);
  EXPECT_EQ(none.armedLine(300), "");
  EXPECT_EQ(SoakWindowDetectors(2, false).armedLine(300),
            "[plateau] armed: axis=2 cap=300s floor=45s window=120s rise=0.50C hold=45s\n");
}

// A real card's plateau times, and a simulated machine's share of them above their floors.
TEST(PlateauTimes, ARealCardsTimesAndTheScaledOnes) {
  const struct {
    double scale, least_hold_s;
    double min_s, window_s, hold_s;
  } cases[] = {
      {1.0, 3, 45, 120, 45},      // a real card: the hold's floor does not apply
      {0.0, 3, 45, 120, 45},      // a scale that is no scale
      {0.5, 0.2, 22.5, 60, 22.5},  // scaled
      {1e-4, 2.5, 12, 12, 2.5},     // the floors: a window of twelve seconds of tenths, the tails
  };
  for (const auto& c : cases) {
    const PlateauTimes t = plateauTimes(c.scale, c.least_hold_s);
    EXPECT_DOUBLE_EQ(t.min_s, c.min_s) << c.scale;
    EXPECT_DOUBLE_EQ(t.window_s, c.window_s) << c.scale;
    EXPECT_DOUBLE_EQ(t.hold_s, c.hold_s) << c.scale;
    EXPECT_DOUBLE_EQ(t.spread_share, c.window_s / 120) << c.scale;
  }
}

// A scaled window's axis plateau judges its scaled window once it is covered and ends the window its
// hold later, which leaves the window's tails whole.
TEST(SoakWindowDetectors, AScaledPlateauFiresOnItsWindowAndHoldsTheTails) {
  SoakWindowDetectors d(1, false, plateauTimes(1e-4, 2));
  SoakWindowEnd end = SoakWindowEnd::planned(20, 0.5, 2);
  for (int i = 0; i / 5.0 <= end.window_end_s; ++i) d.addSample(i / 5.0, edgeAt(80), end);
  EXPECT_TRUE(d.plateau_fired);
  EXPECT_EQ(d.plateau_at_s, 12);
  EXPECT_EQ(end.window_end_s, 14);
  EXPECT_EQ(end.codec_start_s, 13.5);
  EXPECT_EQ(end.hot_open_s, 12);
  EXPECT_EQ(d.edge_reached_s, 12);
  EXPECT_EQ(d.armedLine(20), "[plateau] armed: axis=1 cap=20s floor=12s window=12s rise=0.08C hold=2s\n");
  // Heating, each at its pace in the machine's seconds and read in tenths as a card reads it: judged
  // on every reading from 12 s, never fired, and the window lasts its plan. A die rising past the
  // spread; one heating at a card's pace, 0.4 C a second; memory the host fed at half its duty,
  // 0.05 C a second, whose tenths hold still for two seconds at a time.
  const struct {
    const char* what;
    double from_c, per_s;
  } heating[] = {{"rising", 40, 5}, {"a card's pace", 50, 0.4}, {"half fed", 50, 0.05}};
  for (const auto& c : heating) {
    SoakWindowDetectors still(1, false, plateauTimes(1e-4, 2));
    SoakWindowEnd whole = SoakWindowEnd::planned(20, 0.5, 2);
    for (int i = 0; i / 5.0 <= 20; ++i)
      still.addSample(i / 5.0, edgeAt(std::round((c.from_c + c.per_s * i / 5.0) * 10) / 10), whole);
    EXPECT_FALSE(still.plateau_fired) << c.what;
    EXPECT_FALSE(still.edge_reached) << c.what;
    EXPECT_EQ(whole.window_end_s, 20) << c.what;
  }
}

TEST(SoakWindowDetectors, TheRecipeBailUsesTheLimitOfEarlierSamples) {
  SoakWindowDetectors d(0, true);
  SoakWindowEnd end = SoakWindowEnd::planned(300, 5, 15);
  for (int i = 0; i <= 200; ++i) {
    PlateauReadings r;
    r.power_read = true;
    r.power_w = 230;
    r.enforced_limit_w = 300;
    d.addSample(i / 5.0, r, end);
    if (d.recipe_bailed) {
      // The first sample only taught the cap, so the window is covered from 0.2 s.
      EXPECT_EQ(i / 5.0, 30);
      break;
    }
  }
  EXPECT_TRUE(d.recipe_bailed);
  EXPECT_EQ(end.window_end_s, 45);
  EXPECT_EQ(end.codec_start_s, 40);
  EXPECT_EQ(end.hot_open_s, 30);

  SoakWindowDetectors unarmed(0, false);
  SoakWindowEnd planned = SoakWindowEnd::planned(300, 5, 15);
  for (int i = 0; i <= 400; ++i) {
    PlateauReadings r;
    r.power_read = true;
    r.power_w = 100;
    r.enforced_limit_w = 300;
    unarmed.addSample(i / 5.0, r, planned);
  }
  EXPECT_FALSE(unarmed.recipe_bailed);
  EXPECT_EQ(planned.window_end_s, 300);
}

TEST(GraphicsTopUp, SwitchesTheFp32HeaterOnBelowNinetySixPercent) {
  const struct {
    bool pending;
    double power_w;
    double limit_w;
    bool on;
  } cases[] = {{true, 250, 300, true}, {true, 290, 300, false}, {true, 250, 0, false}, {false, 100, 300, false}};
  for (const auto& c : cases) {
    GraphicsTopUp top(c.pending, 10);  // after 3 s
    EXPECT_EQ(top.after_s, 3);
    int switched = 0;
    double at = -1;
    for (int i = 0; i <= 50; ++i) {
      if (top.addSample(i / 5.0, true, c.power_w, c.limit_w)) {
        switched += 1;
        at = i / 5.0;
      }
    }
    EXPECT_EQ(switched, c.on ? 1 : 0);
    EXPECT_EQ(at, c.on ? 3 : -1);
    EXPECT_FALSE(top.pending);
  }
  EXPECT_EQ(GraphicsTopUp(true, 2).after_s, 2);
  EXPECT_EQ(GraphicsTopUp(true, 600).after_s, 4);
}

TEST(HotCheckWait, HoldsTheWindowOpenUntilItsDeadline) {
  SoakWindowEnd end = SoakWindowEnd::planned(60, 5, 15);
  HotCheckWait wait;
  wait.onPass(50, true, false, 10, end);  // within the plan: nothing moves
  EXPECT_EQ(wait.wait_deadline_s, 70);
  EXPECT_EQ(end.window_end_s, 60);
  wait.onPass(61, true, false, 10, end);
  EXPECT_DOUBLE_EQ(end.window_end_s, 66.2);
  EXPECT_DOUBLE_EQ(end.codec_start_s, 61.2);
  EXPECT_EQ(wait.end_before_wait_s, 60);
  wait.onPass(70, true, false, 10, end);
  EXPECT_EQ(end.window_end_s, 70);
  EXPECT_EQ(end.codec_start_s, 71);  // the codec tail is dropped
  EXPECT_TRUE(wait.wait_capped);

  // A plateau that pulled the end in before the hot tail opened fixes the deadline from there.
  SoakWindowEnd pulled = SoakWindowEnd::planned(600, 5, 45);
  pulled.pullIn(300);
  HotCheckWait later;
  later.onPass(260, false, false, 30, pulled);
  EXPECT_EQ(later.wait_deadline_s, 330);
  EXPECT_FALSE(later.wait_capped);
}

}  // namespace
}  // namespace xk::soak_window_end_test
