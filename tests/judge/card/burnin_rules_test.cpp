#include "judge/card/burnin_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::burnin_rules_test {
namespace {

using nlohmann::json;

json held() { return {{"throttle_thermal_frac", 0.9}, {"slowdown_c", 90}, {"edge_c_peak", 88}, {"fan_pct_peak", 95}}; }

json with(json base, const json& more) {
  base.update(more);
  return base;
}

TEST(BurninRules, ThermalSlowdownHeld) {
  struct Case {
    json metrics;
    bool held;
  };
  const Case cases[] = {
      {held(), true},
      {with(held(), {{"edge_c_peak", 87.9}}), false},
      {with(held(), {{"fan_pct_peak", 94.9}}), false},
      {with(held(), {{"throttle_thermal_frac", 0.89}}), false},
      {with(held(), {{"slowdown_c", "90"}}), false},
      {with(held(), {{"slowdown_c", {{"v", 90}}}}), true},
      {with(held(), {{"fan_rpm_peak", 0}}), false},  // the fan is commanded but does not turn
      {with(held(), {{"fan_rpm_peak", 1800}}), true},
      {json{{"throttle_thermal_frac", 1}, {"slowdown_c", 90}, {"edge_c_peak", 95}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(thermalSlowdownHeld(c.metrics), c.held) << c.metrics.dump();
}

struct Card {
  json view;
  CardEvidence ev;
  Card(json metrics, json inventory) {
    view = {{"gpus", {std::move(inventory)}},
            {"modules", {{{"module", "burnin"}, {"stage", "stress"}, {"per_gpu", {{{"gpu_index", 0}, {"metrics", std::move(metrics)}}}}}}}};
    ev = gatherCardEvidence(readRunView(view), 0, RunFacts{}, defaultProofTables(), {});
  }
};

TEST(BurninRules, ThermalSlowdownFinding) {
  const json nvidia = {{"vendor", "nvidia"}};
  Card no_window(held(), nvidia);
  CardFindings card;
  addThermalSlowdownFinding(no_window.ev, card);
  ASSERT_EQ(card.findings.size(), 1u);
  const Finding& f = card.findings[0];
  EXPECT_EQ(findingToJson(f), json({{"code", "thermal_slowdown_held"},
                                    {"effect", "incomplete"},
                                    {"reason_class", "unconfirmed"},
                                    {"source", "soak:thermal_slowdown_held"},
                                    {"module", "burnin"},
                                    {"stage", "stress"},
                                    {"args", {{"share", 0.9}, {"fan_pct", 95.0}, {"peak_c", 88.0}, {"slowdown_c", 90.0}}}}));
  EXPECT_EQ(f.entry, no_window.ev.burnin_entry);
  ASSERT_EQ(card.candidates.size(), 1u);
  EXPECT_EQ(card.candidates[0].class_name, "thermal_pad");

  Card windowed(with(held(), {{"edge_window_s", 30}}), nvidia);
  CardFindings second;
  addThermalSlowdownFinding(windowed.ev, second);
  ASSERT_EQ(second.findings.size(), 1u);
  EXPECT_EQ(second.findings[0].args, json({{"share", 0.9}, {"fan_pct", 95.0}}));

  Card cool(with(held(), {{"throttle_thermal_frac", 0.2}}), nvidia);
  CardFindings none;
  addThermalSlowdownFinding(cool.ev, none);
  EXPECT_TRUE(none.findings.empty());
  EXPECT_TRUE(none.candidates.empty());
}

json ceiling() {
  return {{"hotspot_window_power_target_miss_flag", 1},
          {"soak_core_clock_mhz_mean", 2100},
          {"soak_core_clock_mhz_floor", 2100},
          {"throttle_power_cap_frac", 0},
          {"throttle_thermal_frac", 0},
          {"throttle_hardware_thermal_frac", 0},
          {"throttle_hardware_brake_frac", 0},
          {"hotspot_window_power_pct_of_limit", 71.5},
          {"power_pct_of_limit_mean", 60}};
}

TEST(BurninRules, PowerWindowMissAtTheClockCeiling) {
  const json nvidia = {{"vendor", "NVIDIA"}, {"max_sm_mhz", 2100}};
  struct Case {
    const char* name;
    json metrics;
    json inventory;
    json args;  // null: no observation
  };
  const Case cases[] = {
      {"the clock sat at its maximum", ceiling(), nvidia, {{"max_mhz", 2100.0}, {"pct", 71.5}}},
      {"the mean power share stands in", with(ceiling(), {{"hotspot_window_power_pct_of_limit", "n/a"}}), nvidia,
       {{"max_mhz", 2100.0}, {"pct", 60.0}}},
      {"no share at all", with(ceiling(), {{"hotspot_window_power_pct_of_limit", nullptr}, {"power_pct_of_limit_mean", "x"}}),
       nvidia, {{"max_mhz", 2100.0}}},
      {"the flag is not raised", with(ceiling(), {{"hotspot_window_power_target_miss_flag", 0}}), nvidia, nullptr},
      {"an AMD card", ceiling(), {{"vendor", "AMD"}, {"max_sm_mhz", 2100}}, nullptr},
      {"an Apple card", ceiling(), {{"vendor", "apple"}, {"max_sm_mhz", 2100}}, nullptr},
      {"a window key present at 0", with(ceiling(), {{"edge_window_s", 0}}), nvidia, nullptr},
      {"a stall count of 0", with(ceiling(), {{"soak_stall_count", 0}}), nvidia, {{"max_mhz", 2100.0}, {"pct", 71.5}}},
      {"a stall count of 1", with(ceiling(), {{"soak_stall_count", 1}}), nvidia, nullptr},
      {"a starved flag stored as text", with(ceiling(), {{"soak_stall_starved_flag", "0"}}), nvidia, nullptr},
      {"the floor below the maximum", with(ceiling(), {{"soak_core_clock_mhz_floor", 2099.5}}), nvidia, nullptr},
      {"a fractional maximum", with(ceiling(), {{"soak_core_clock_mhz_mean", 2100.5}, {"soak_core_clock_mhz_floor", 2100.5}}),
       {{"vendor", "NVIDIA"}, {"max_sm_mhz", 2100.5}}, nullptr},
      {"a maximum below 300", with(ceiling(), {{"soak_core_clock_mhz_mean", 250}, {"soak_core_clock_mhz_floor", 250}}),
       {{"vendor", "NVIDIA"}, {"max_sm_mhz", 250}}, nullptr},
      {"a negative zero throttle share", with(ceiling(), {{"throttle_thermal_frac", -0.0}}), nvidia, nullptr},
      {"a throttle share missing", with(ceiling(), {{"throttle_hardware_brake_frac", nullptr}}), nvidia, nullptr},
  };
  for (const Case& c : cases) {
    Card card(c.metrics, c.inventory);
    CardFindings out;
    powerWindowRule(card.ev, out);
    EXPECT_TRUE(out.findings.empty()) << c.name;
    if (c.args.is_null()) {
      EXPECT_TRUE(out.observations.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.observations.size(), 1u) << c.name;
    EXPECT_EQ(findingToJson(out.observations[0]), json({{"code", "power.window_miss_at_clock_ceiling"},
                                                        {"effect", "observation"},
                                                        {"source", "rule:power.window_miss_at_clock_ceiling"},
                                                        {"module", "burnin"},
                                                        {"stage", "stress"},
                                                        {"args", c.args}}))
        << c.name;
  }
  // Without an inventory entry the rule is not enabled for any vendor.
  const PowerWindowFacts f = powerWindowFacts(ceiling(), nullptr);
  EXPECT_FALSE(f.enabled_for_vendor);
  EXPECT_FALSE(f.max_clock.has_value());
}

}  // namespace
}  // namespace xk::burnin_rules_test
