#include "report/pulse_graphics_reports.h"

#include <gtest/gtest.h>

#include "report/check_report.h"
#include "tests/support/report_fixture.h"

namespace xk::pulse_graphics_reports_test {
namespace {

using test::cardResult;

// The step's report of the card's result as card 0's and card 1's, on a machine of two cards.
std::string printedBy(const char* step, const GpuModuleResult& card) {
  const CheckReport report = checkReportFor(step);
  EXPECT_NE(report, nullptr) << step;
  GpuModuleResult second = card;
  second.gpu_index = 1;
  return report ? test::printed(report, test::stepResult(step, {card, second}), test::namedCards({"A", "B"})) : "";
}

TEST(PulseGraphicsReports, EachStepsLinesUnderTheirCardsHead) {
  const char* kStep = "read every 100 ms (the driver may refresh the value less often) -- not the size of the step\n";
  struct Case {
    const char* step;
    GpuModuleResult card;
    std::string text;  // printed once per card
  };
  const Case cases[] = {
      {"pulse",
       cardResult(0, {{"pulse_rungs_planned_count", 12}, {"pulse_rungs_run_count", 12}, {"pulse_load_power_w_peak", 310.5}}),
       std::string("  12 of 12 rungs driven\n  up to 310.5 W across the sweep, ") + kStep +
           "  power brake: not read on any rung\n"},
      {"pulse",
       cardResult(0, {{"pulse_rungs_planned_count", 12}, {"pulse_rungs_run_count", 7}, {"pulse_load_power_w_peak", 310.5},
                      {"pulse_idle_power_w_floor", 41}, {"pulse_power_brake_events_count", 2},
                      {"pulse_core_clock_mhz_floor", 1410}, {"pulse_core_voltage_mv_floor", 850}},
                  "n"),
       std::string("  7 of 12 rungs driven -- the rest are UNTESTED, not passed\n  41.0-310.5 W across the sweep, ") +
           kStep +
           "  power brake asserted on 2 sample(s)\n  lowest core clock 1410 MHz\n"
           "  lowest core voltage 850 mV (100 ms reads: a step's dip falls between them)\n  note          n\n"},
      {"pulse", cardResult(0, {{"pulse_rungs_run_count", 3}}),
       "  3 of 0 rungs driven\n  power: not read on any rung\n  power brake: not read on any rung\n"},
      {"pulse", cardResult(0, {}, "unseen", std::string("lost")), "  error: lost\n"},
      {"raytrace",
       cardResult(0, {{"raytrace_rays_count", 256}, {"raytrace_triangles_count", 512}, {"raytrace_mismatches_count", 1}},
                  "self"),
       "  256 rays over 512 triangles; 1 mismatches vs CPU reference\n  note: self\n"},
      {"raytrace", cardResult(0, {}, "why", std::string("no device")), "  error: no device\n  note: why\n"},
      {"gfx-verify", cardResult(0, {{"graphics_verify_frames_count", 8}, {"graphics_verify_dimension_count", 512}}, "ev"),
       "  8 frames at 512x512; 0 mismatches vs the first frame of the same camera setup\n  ev\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printedBy(c.step, c.card), "GPU 0 - A\n" + c.text + "GPU 1 - B\n" + c.text) << c.step << c.text;
  }
}

// A step that ran on one card of a machine of two (the graphics checks run on one) still names
// that card; on a machine of one card no head is printed.
TEST(PulseGraphicsReports, AStepOnOneCardOfTwoNamesIt) {
  const GpuModuleResult card = cardResult(1, {{"raytrace_rays_count", 256}, {"raytrace_triangles_count", 512}});
  const std::string body = "  256 rays over 512 triangles; 0 mismatches vs CPU reference\n";
  for (const char* step : {"raytrace", "gfx-verify"}) {
    const CheckReport report = checkReportFor(step);
    ASSERT_NE(report, nullptr);
    const std::string two = test::printed(report, test::stepResult(step, {card}), test::namedCards({"A", "B"}));
    EXPECT_EQ(two.rfind("GPU 1 - B\n", 0), 0u) << step << two;
    const std::string one = test::printed(report, test::stepResult(step, {card}), test::namedCards({"B"}));
    EXPECT_EQ(one.find("GPU "), std::string::npos) << step << one;
  }
  EXPECT_EQ(test::printed(checkReportFor("raytrace"), test::stepResult("raytrace", {card}), test::namedCards({"A", "B"})),
            "GPU 1 - B\n" + body);
}

}  // namespace
}  // namespace xk::pulse_graphics_reports_test
