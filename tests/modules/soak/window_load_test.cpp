// Whether a window's load reached its card, from the card's own readings: one table of readings, each
// with the judgement and the words the card's evidence gets.
#include "modules/soak/window_load.h"

#include <gtest/gtest.h>

#include <string>

namespace xk {
namespace window_load_test {
namespace {

WindowLoadReadings readings(uint32_t util_peak, int32_t power_samples, double mean_w, double limit_w) {
  WindowLoadReadings r;
  r.samples = 40;
  r.util_samples = 40;
  r.util_pct_peak = util_peak;
  r.power_samples = power_samples;
  r.power_w_mean = mean_w;
  r.limit_w = limit_w;
  return r;
}

TEST(WindowLoad, TheCardsOwnReadingsDecideWhetherTheWindowLoadedIt) {
  const struct Case {
    const char* what;
    WindowLoadReadings r;
    const char* window;
    bool under_powered;
    std::string evidence;
  } cases[] = {
      {"at its limit, busy", readings(100, 40, 170, 170), "any", false, ""},
      {"idle: 60 of 170 W, 0 %", readings(0, 40, 60, 170), "power", true,
       "the card was not loaded in the power window: it drew 60 W on average, under 50 % of its 170 W limit, and its "
       "utilisation read 0 %"},
      {"capped low by the operator and loaded", readings(100, 40, 99, 100), "any", false, ""},
      {"a low draw that its utilisation shows was work", readings(35, 40, 70, 170), "hotspot", false, ""},
      {"0 % but over half of the limit", readings(0, 40, 90, 170), "any", false, ""},
      {"no power reading, 0 %", readings(0, 0, 0, 0), "memheat", true,
       "the card was not loaded in the memory window: it gave no power reading, and its utilisation read 0 %"},
      {"no limit reading, 0 %", readings(0, 40, 60, 0), "hotspot", true,
       "the card was not loaded in the hotspot temp window: it drew 60 W on average with no power limit read, and "
       "its utilisation read 0 %"},
  };
  for (const Case& c : cases) {
    const WindowLoad load = judgeWindowLoad(c.r, c.window);
    EXPECT_EQ(load.under_powered, c.under_powered) << c.what;
    EXPECT_EQ(load.evidence, c.evidence) << c.what;
  }
}

// Without a utilisation reading the power alone does not call a card idle; with no reading at all
// the card's evidence says its load could not be seen; a window with no scored sample (stopped in
// its first seconds) says nothing.
TEST(WindowLoad, ACardThatCannotShowItsLoadIsNotCalledIdle) {
  WindowLoadReadings power_only = readings(0, 40, 60, 170);
  power_only.util_samples = 0;
  EXPECT_FALSE(judgeWindowLoad(power_only, "any").under_powered);
  EXPECT_EQ(judgeWindowLoad(power_only, "any").evidence, "");

  WindowLoadReadings none = readings(0, 0, 0, 0);
  none.util_samples = 0;
  const WindowLoad unseen = judgeWindowLoad(none, "any");
  EXPECT_FALSE(unseen.under_powered);
  EXPECT_EQ(unseen.evidence,
            "the soak window's load could not be seen on this card: it gave no power or utilisation reading");

  WindowLoadReadings stopped = readings(0, 0, 0, 0);
  stopped.samples = stopped.util_samples = 0;
  EXPECT_FALSE(judgeWindowLoad(stopped, "any").under_powered);
  EXPECT_EQ(judgeWindowLoad(stopped, "any").evidence, "");
}

TEST(WindowLoad, ASampleShowsNoLoadOnlyWhenItsUtilisationReadsZeroAndItsPowerIsLow) {
  EXPECT_TRUE(sampleShowsNoLoad(true, 0, true, 60, 170));
  EXPECT_TRUE(sampleShowsNoLoad(true, 0, false, 0, 170));
  EXPECT_FALSE(sampleShowsNoLoad(true, 1, true, 60, 170));
  EXPECT_FALSE(sampleShowsNoLoad(true, 0, true, 85, 170));  // exactly half is not under it
  EXPECT_FALSE(sampleShowsNoLoad(false, 0, true, 60, 170));
}

TEST(WindowLoad, TheClauseIsFoundInTheEvidenceOfASideWindow) {
  const std::string clause = judgeWindowLoad(readings(0, 40, 60, 170), "power").evidence;
  EXPECT_EQ(notLoadedClauseOf("hot verify: all SMs ran; " + clause + "; the end"), clause);
  EXPECT_EQ(notLoadedClauseOf(clause), clause);
  EXPECT_EQ(notLoadedClauseOf("hot verify: all SMs ran"), "");
}

}  // namespace
}  // namespace window_load_test
}  // namespace xk
