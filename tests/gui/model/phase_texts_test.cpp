#include "gui/model/phase_texts.h"

#include "core/texts.h"

#include <gtest/gtest.h>

namespace xk::gui::phase_texts_test {
namespace {

TEST(PhaseTexts, HeatWindowsPrecisionsAndExactLabels) {
  struct Case {
    const char* text;
    const char* display;
    std::string explanation;
  };
  const Case cases[] = {
      {"hotspot temp (recovery)", "HOTSPOT TEMP (RECOVERY)", tr("log.window.hotspot_recovery")},
      {"power + hotspot temp", "POWER & HOTSPOT TEMP", tr("log.window.power_hotspot")},
      {"Hotspot temp", "Hotspot temp", ""},  // exact comparison
      {"fp16", "FP16", tr("log.prec.fp16")},
      {"fp8 exact", "FP8 EXACT", tr("log.prec.exact")},
      {" exact", " exact", ""},
      {"exact", "exact", ""},
      {"fp4", "fp4", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phaseDisplayName("burnin", c.text), c.display) << c.text;
    EXPECT_EQ(phaseExplanation("burnin", c.text), c.explanation) << c.text;
  }
  const HeatAxes recovery = heatWindowAxes("hotspot temp (recovery)");
  EXPECT_TRUE(recovery.hotspot);
  EXPECT_FALSE(recovery.edge || recovery.memory || recovery.power);
  const HeatAxes both = heatWindowAxes("power + hotspot temp");
  EXPECT_TRUE(both.hotspot && both.power);
  const HeatAxes none = heatWindowAxes("Hotspot temp");
  EXPECT_FALSE(none.edge || none.hotspot || none.memory || none.power);
}

TEST(PhaseTexts, OutcomesStepsAndMissingTexts) {
  for (int outcome = 0; outcome <= 3; ++outcome) EXPECT_FALSE(phaseOutcomeText(outcome).has_value()) << outcome;
  EXPECT_EQ(phaseOutcomeText(4), std::string(tr("log.measured")));
  EXPECT_EQ(phaseOutcomeText(6), std::string(tr("log.skipped")));
  EXPECT_FALSE(phaseOutcomeText(7).has_value());
  EXPECT_EQ(upperStep("sm-check-cold \xC3\xA9"), "SM-CHECK-COLD \xC3\xA9");
  EXPECT_TRUE(isQuietStep("interconnect"));
  EXPECT_FALSE(isQuietStep("burnin"));
  EXPECT_EQ(stepWhatText("gemm"), tr("log.what.gemm"));
  EXPECT_EQ(stepWhatText("no-such-step"), "");  // never the key itself
  EXPECT_EQ(stepWhatText(""), "");
}

}  // namespace
}  // namespace xk::gui::phase_texts_test
