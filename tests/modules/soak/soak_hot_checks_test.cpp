// The soak's preparation, hooks and per-card report of the exact FP16 check beside the heater, with a
// stand-in check: which card gets which reason, when the main window gets hooks and extra time, and
// what the hooks hand the check.
#include "modules/soak/soak_hot_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/soak/soak_trackers.h"

namespace xk::soak_hot_checks_test {
namespace {

struct StandInHotCheck : Fp16HotCheck {
  explicit StandInHotCheck(int planned) : planned(planned) {}
  void start(const std::string& w, const HotGateResult& g) override {
    // Counted rather than flagged, so a start meant for another card would show as a second one.
    ++starts;
    window = w;
    gate = g;
    running = true;
  }
  void stop() override { running = false; }
  bool isRunning() const override { return running; }
  // Appends to the evidence, so text already there would survive in front of it.
  void report(GpuModuleResult& r) override { r.evidence += "stand-in report"; }
  // The window's extra time is worked out from this number, and 0 means that the check asks for
  // neither hooks nor time.
  int plannedCalls() const override { return planned; }

  int planned;
  int starts = 0;
  bool running = false;
  std::string window;
  HotGateResult gate;
};

// The index is the ordinal the makers are asked about; it need not match the card's place in a
// test's list.
GpuContext hotCheckCard(int index, const char* cc) {
  GpuContext c;
  c.index = index;
  c.props.compute_capability = cc;
  c.props.model = "card " + std::to_string(index);
  return c;
}

// Makers whose answers each test picks per ordinal: a planned-calls count, an error text, or no check.
struct ScriptedHotCheckMakers {
  std::vector<int> planned;        // per ordinal; -1: no check (the passport has no row)
  std::vector<std::string> error;  // per ordinal; non-empty: preparation fails with it
  // 0 lets preparation go on; the tests use 1 for a card that CUDA could not select.
  std::vector<int> select_status;  // per ordinal
  // Lets a test prove that preparation stopped before building the plan set.
  int plans_made = 0;

  // The lambdas hold a pointer to this object, so it must outlive the makers. They index the
  // vectors unchecked, so each vector needs an entry up to the highest ordinal asked about.
  HotCheckMakers makers() {
    HotCheckMakers m;
    m.plans = [this](const TestConfig&) {
      ++plans_made;
      return std::make_shared<Fp16HotPlans>(1, 4, 1);
    };
    m.select = [this](int ordinal) { return select_status[ordinal]; };
    m.check = [this](Fp16HotPlans&, int ordinal, const std::string&) -> Result<std::unique_ptr<Fp16HotCheck>> {
      // The error is looked at first, so an ordinal with an error text fails whatever its planned
      // count.
      if (!error[ordinal].empty()) return makeError(FailureKind::inconclusive, error[ordinal]);
      // A successful result holding a null pointer means that the card has no passport row, which
      // is reported differently from a failed preparation.
      if (planned[ordinal] < 0) return std::unique_ptr<Fp16HotCheck>();
      return std::unique_ptr<Fp16HotCheck>(new StandInHotCheck(planned[ordinal]));
    };
    return m;
  }
};

TEST(SoakHotChecks, EveryCardWithoutACheckSaysWhy) {
  const std::vector<GpuContext> cards = {hotCheckCard(0, "8.9"), hotCheckCard(1, "7.5"), hotCheckCard(2, "8.9"), hotCheckCard(3, "7.5"), hotCheckCard(4, "8.6")};
  ScriptedHotCheckMakers scripted{{12, -1, 12, 12, 12},
                          {"", "", "the exact FP16 check cannot run on this card: forced PTX", "", ""},
                          {0, 0, 0, 1, 1}};
  TestConfig config;
  SoakHotChecks checks = prepareSoakHotChecks(config, cards, scripted.makers());
  std::vector<GpuModuleResult> results(cards.size());
  // Text left by the window must be kept, with the report joined to it by a semicolon; the other
  // cards start out empty and get no separator.
  results[1].evidence = "window text";
  reportSoakHotChecks(checks, config, cards, results);

  EXPECT_EQ(results[0].evidence, "stand-in report");
  EXPECT_EQ(results[1].evidence,
            "window text; exact FP16 check beside the heater: not run -- no passport row for this card's machine code "
            "(compute capability 7.5)");
  EXPECT_EQ(findMetricValue(results[1], "soak_exact_uncovered_flag"), 1.0);
  EXPECT_EQ(results[2].evidence,
            "exact FP16 check beside the heater could not be prepared: the exact FP16 check cannot run on this card: "
            "forced PTX; it certifies nothing on this run");
  EXPECT_EQ(findMetricValue(results[2], "soak_exact_incomplete_flag"), 1.0);
  // A failed preparation raises two flags, since the run is both incomplete and undecided for this
  // card.
  EXPECT_EQ(findMetricValue(results[2], "gemm_exact_undecided_flag"), 1.0);
  // Cards 3 and 4 are scripted alike and get the same text. Their flags still differ, because the
  // compute capability decides whether a check was possible at all.
  const std::string not_selected =
      "exact FP16 check beside the heater: not prepared -- CUDA could not select this card (cudaSetDevice failed), "
      "the soak's own failure";
  EXPECT_EQ(results[3].evidence, not_selected);
  EXPECT_EQ(findMetricValue(results[3], "soak_exact_uncovered_flag"), 1.0) << "7.5 has no passport row";
  EXPECT_EQ(results[4].evidence, not_selected);
  EXPECT_EQ(findMetricValue(results[4], "soak_exact_incomplete_flag"), 1.0) << "8.6 has one";
}

TEST(SoakHotChecks, MaxPowerAndExplicitLoadsPrepareNothing) {
  const std::vector<GpuContext> cards = {hotCheckCard(0, "8.9")};
  const struct {
    bool max_power, load_auto;
    const char* reason;
  } cases[] = {
      {true, true, "--max-power runs no check"},
      {false, false, "an explicit load (--load, or a Custom recipe) has no verify tail"},
  };
  for (const auto& c : cases) {
    ScriptedHotCheckMakers scripted{{12}, {""}, {0}};
    TestConfig config;
    config.max_power = c.max_power;
    config.load_auto = c.load_auto;
    SoakHotChecks checks = prepareSoakHotChecks(config, cards, scripted.makers());
    // The refusal has to come before the plan set is built, as that work would be wasted here.
    EXPECT_EQ(scripted.plans_made, 0) << c.reason;
    std::vector<GpuModuleResult> results(1);
    reportSoakHotChecks(checks, config, cards, results);
    EXPECT_EQ(results[0].evidence, std::string("exact FP16 check beside the heater: not run -- ") + c.reason);
    EXPECT_EQ(findMetricValue(results[0], "soak_exact_uncovered_flag"), 1.0);
  }
}

TEST(SoakHotChecks, TheMainWindowsHooksReachTheCardByItsIndex) {
  const std::vector<GpuContext> cards = {hotCheckCard(3, "8.9"), hotCheckCard(5, "8.9")};
  // Six entries are needed because the makers are asked about ordinals 3 and 5, not list positions
  // 0 and 1. Card 3 gets a check that plans no call, card 5 one that plans 12.
  ScriptedHotCheckMakers scripted{{0, 0, 0, 0, 0, 12}, {"", "", "", "", "", ""}, {0, 0, 0, 0, 0, 0}};
  TestConfig config;
  SoakHotChecks checks = prepareSoakHotChecks(config, cards, scripted.makers());
  ASSERT_TRUE(checks.checks[0] && checks.checks[1]);
  // The cast holds because the scripted makers create no other kind of check.
  auto& second = static_cast<StandInHotCheck&>(*checks.checks[1]);

  TestConfig main_window;
  // Selects the recipe with the 0.8 share gate; under the usual 0.9 the share of 0.85 below would
  // leave the gates closed.
  main_window.gfx_temp_hotspot = true;
  wireHotCheckHooks(checks, cards, main_window, [] { return 420.0; });
  // Twelve planned calls give 0.15 * 12 = 1.8 s for the short allowance and 3.0 * 12 = 36 s for
  // the long one.
  EXPECT_DOUBLE_EQ(main_window.hot_check_short_s, 0.15 * 12);
  EXPECT_DOUBLE_EQ(main_window.hot_check_long_s, 3.0 * 12);
  ASSERT_TRUE(main_window.hot_check_start && main_window.hot_check_running && main_window.hot_check_stop);

  HotTailReadings readings;
  readings.full_span = readings.edge_every_bucket = readings.share_every_bucket = true;
  readings.edge_spread_c = 0.4;
  readings.share_mean = 0.85;  // above the hotspot recipe's 0.8 gate, below the usual 0.9
  main_window.hot_check_start(5, "power + hotspot temp", readings);
  // An index that belongs to no card must be ignored, so the start count below stays at 1.
  main_window.hot_check_start(9, "no such card", readings);
  EXPECT_EQ(second.starts, 1);
  EXPECT_EQ(second.window, "power + hotspot temp");
  EXPECT_TRUE(second.gate.open) << second.gate.text;
  EXPECT_EQ(second.gate.text.rfind("hot gates open: heaters ran 420 s", 0), 0u);
  EXPECT_TRUE(main_window.hot_check_running(5));
  // Card 3 has a check that was not started and card 9 does not exist; both must read as not
  // running, or a window would wait for them.
  EXPECT_FALSE(main_window.hot_check_running(3));
  EXPECT_FALSE(main_window.hot_check_running(9));
  main_window.hot_check_stop(5);
  EXPECT_FALSE(second.running);
}

// One card's check plans 0 calls and the other card has no check, and both must leave the window's
// config as it was.
TEST(SoakHotChecks, ChecksThatPlanNoCallGiveTheWindowNoHooksOrTime) {
  const std::vector<GpuContext> cards = {hotCheckCard(0, "8.9"), hotCheckCard(1, "7.5")};
  ScriptedHotCheckMakers scripted{{0, -1}, {"", ""}, {0, 0}};
  TestConfig config;
  SoakHotChecks checks = prepareSoakHotChecks(config, cards, scripted.makers());
  TestConfig main_window;
  wireHotCheckHooks(checks, cards, main_window, [] { return 0.0; });
  EXPECT_EQ(main_window.hot_check_short_s, 0.0);
  EXPECT_EQ(main_window.hot_check_long_s, 0.0);
  EXPECT_FALSE(main_window.hot_check_start || main_window.hot_check_running || main_window.hot_check_stop);
}

TEST(SoakHotChecks, TheCheckSummaryGoesToThePhaseCallback) {
  const std::vector<GpuContext> cards = {hotCheckCard(0, "7.5")};
  ScriptedHotCheckMakers scripted{{-1}, {""}, {0}};
  std::vector<std::string> phases;
  TestConfig config;
  // The callback writes to the test's own list by reference, so that list has to live as long as
  // the config is used.
  config.on_phase = [&](const std::string& phase, PhaseOutcome outcome, const std::string& detail) {
    phases.push_back(phase + " " + std::to_string(outcome) + " " + detail);
  };
  SoakHotChecks checks = prepareSoakHotChecks(config, cards, scripted.makers());
  std::vector<GpuModuleResult> results(1);
  reportSoakHotChecks(checks, config, cards, results);
  ASSERT_EQ(phases.size(), 1u);
  // The 6 is the outcome's enum value printed as a number, so renumbering the enum changes this
  // text.
  EXPECT_EQ(phases[0], "fp16 6 not checked beside this load (the note says why)");
}

}  // namespace
}  // namespace xk::soak_hot_checks_test
