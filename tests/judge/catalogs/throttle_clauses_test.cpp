#include "judge/catalogs/throttle_clauses.h"

#include <gtest/gtest.h>

namespace xk::throttle_clauses_test {
namespace {
using nlohmann::json;

TEST(ThrottleClauses, KeysAndClassFollowTheWindowAndTheFractions) {
  struct Case {
    const char* what;
    json metrics;
    bool valid;
    bool hotspot_window;
    int cls;
  };
  const Case cases[] = {
      {"whole soak, neither high", {{"throttle_thermal_frac", 0.2}, {"throttle_power_cap_frac", 0.1}}, true, false, 1},
      {"power cap only", {{"throttle_thermal_frac", 0.49}, {"throttle_power_cap_frac", 0.5}}, true, false, 2},
      {"heat at exactly one half", {{"throttle_thermal_frac", 0.5}}, true, false, 3},
      {"both", {{"throttle_thermal_frac", 0.8}, {"throttle_power_cap_frac", 0.7}}, true, false, 4},
      {"power cap no fraction", {{"throttle_thermal_frac", 0.9}, {"throttle_power_cap_frac", 1.5}}, true, false, 3},
      {"thermal given as object", {{"throttle_thermal_frac", {{"v", 0.6}}}}, true, false, 3},
      {"thermal as text is not read", {{"throttle_thermal_frac", "0.6"}}, true, false, 0},
      {"thermal missing", json::object(), true, false, 0},
      {"edge window", {{"edge_window_s", 60}, {"throttle_thermal_frac", 0.9}}, false, false, 0},
      {"fallback window", {{"fallback_window_ran_flag", 0}, {"power_window_s", 60}}, false, false, 0},
      {"hotspot pair",
       {{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 0.7},
        {"hotspot_window_throttle_power_cap_frac", 0.6}},
       true, true, 4},
      {"hotspot thermal over 1", {{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 1.2}}, false, true, 0},
  };
  for (const Case& c : cases) {
    const ThrottleFracKeys keys = selectThrottleFracKeys(readEntryMetrics(c.metrics));
    EXPECT_EQ(keys.valid, c.valid) << c.what;
    EXPECT_EQ(keys.hotspot_window, c.hotspot_window) << c.what;
    EXPECT_EQ(throttleClass(readEntryMetrics(c.metrics), keys), c.cls) << c.what;
  }
}

TEST(ThrottleClauses, ClausesNameTheFiguresOfTheEntry) {
  struct Case {
    const char* what;
    json metrics;
    bool with_power_share;
    std::string clause;
  };
  const Case cases[] = {
      {"both high, no separate power-cap piece",
       {{"throttle_thermal_frac", 0.8}, {"throttle_power_cap_frac", 0.7}},
       false,
       " -- a driver thermal throttle flag was set in 80% of our samples and the driver's power-cap throttle flag in "
       "70%, so this run cannot say whether heat or the power limit held the card back"},
      {"both high with a limit below default",
       {{"throttle_thermal_frac", 0.8}, {"throttle_power_cap_frac", 0.7}, {"power_cap_of_default_frac", 0.6}},
       false,
       " -- a driver thermal throttle flag was set in 80% of our samples and the driver's power-cap throttle flag in "
       "70%, so this run cannot say whether heat or the power limit held the card back; the enforced power limit "
       "was set to 60% of the board's default"},
      {"heat with an edge temperature",
       {{"throttle_thermal_frac", 0.9}, {"edge_c_mean", 83.4}},
       false,
       " -- a driver thermal throttle flag was set in 90% of our samples, at an average edge temperature of 83 C, so "
       "heat may be what held the card back (check cooling and airflow)"},
      {"heat without an edge temperature",
       {{"throttle_thermal_frac", 0.9}, {"edge_c_mean", 0}},
       false,
       " -- a driver thermal throttle flag was set in 90% of our samples, so heat may be what held the card back "
       "(check cooling and airflow)"},
      {"power cap only, with the power share",
       {{"throttle_thermal_frac", 0.1}, {"throttle_power_cap_frac", 0.75}, {"power_pct_of_limit_mean", 97.6}},
       true,
       " -- the board's power reading averaged 98% of the enforced power limit there; a driver thermal throttle flag "
       "was set in 10% of our samples, so the driver did not report heat slowing the card in most of them; the "
       "driver's power-cap throttle flag was set in 75% of our samples"},
      {"hotspot window never uses the edge temperature",
       {{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 0.7}, {"edge_c_mean", 80},
        {"hotspot_window_power_pct_of_limit", 55}, {"power_cap_of_default_frac", 0.5},
        {"hotspot_window_throttle_power_cap_frac", 0.25}},
       true,
       " -- the board's power reading averaged 55% of the enforced power limit there; a driver thermal throttle flag "
       "was set in 70% of our samples in that window, so heat may be what held the card back (check cooling and "
       "airflow); the enforced power limit was set to 50% of the board's default, and the driver's power-cap "
       "throttle flag was set in 25% of our samples in that window"},
      {"invalid keys leave at most the power share",
       {{"power_window_s", 60}, {"hotspot_window_throttle_thermal_frac", 1.2}, {"hotspot_window_power_pct_of_limit", 40}},
       true,
       " -- the board's power reading averaged 40% of the enforced power limit there"},
      {"nothing to say", {{"edge_window_s", 60}}, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(throttleClause(readEntryMetrics(c.metrics), c.with_power_share), c.clause) << c.what;
}

TEST(ThrottleClauses, ViolationClauseNeedsWaitingAndALongSpan) {
  const json policies = {{"violation_power_frac", 0.995}, {"violation_board_limit_frac", 1.0},
                         {"violation_reliability_frac", 0.999}};
  auto with = [&](json extra, bool all_policies) {
    json m = all_policies ? policies : json::object();
    m.update(extra);
    return m;
  };
  struct Case {
    const char* what;
    json metrics;
    std::string clause;
  };
  const Case cases[] = {
      {"too little waiting", with({{"violation_low_utilization_frac", 0.05}, {"violation_window_s", 600}}, true), ""},
      {"span too short", with({{"violation_low_utilization_frac", 0.3}, {"violation_window_s", 30}}, true), ""},
      {"span missing", with({{"violation_low_utilization_frac", 0.3}}, true), ""},
      {"three policies at once",
       with({{"violation_low_utilization_frac", 0.3}, {"violation_window_s", 600}}, true),
       "; the driver's violation-time counters put at least 100% of their span below the requested clocks under "
       "three policies at once -- power, board limit and reliability -- beside 30% for lack of work, so on this card "
       "they single out no cause (the driver's span here is 600 s)"},
      {"one policy short",
       with({{"violation_low_utilization_frac", 0.3}, {"violation_window_s", 45}, {"violation_board_limit_frac", 0.98}},
            true),
       "; the driver's violation-time counters put 30% of their span below the requested clocks for lack of work -- "
       "the span includes the ramp and tails -- so for that share the driver counted the card as waiting for work "
       "(the driver's span here is 45 s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(violationClause(readEntryMetrics(c.metrics)), c.clause) << c.what;
}

TEST(ThrottleClauses, LeastPolicyShareIsTheSmallest) {
  const json m = {{"violation_low_utilization_frac", 0.3}, {"violation_window_s", 600},
                  {"violation_power_frac", 0.991}, {"violation_board_limit_frac", 1.0},
                  {"violation_reliability_frac", 0.999}};
  EXPECT_NE(violationClause(readEntryMetrics(m)).find("at least 99% of their span"), std::string::npos);
}

}  // namespace
}  // namespace xk::throttle_clauses_test
