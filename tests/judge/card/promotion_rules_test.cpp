#include "judge/card/promotion_rules.h"

#include <gtest/gtest.h>

namespace xk::promotion_rules_test {
namespace {

using nlohmann::json;

json burnin(json metrics) { return {{"gpu_index", 0}, {"metrics", std::move(metrics)}}; }

TEST(PromotionRules, CatalogLookUp) {
  ASSERT_EQ(ruleCatalog().size(), 32u);
  const RuleCatalogEntry* p1 = lookupRule("power.p1_power_over_limit");
  ASSERT_NE(p1, nullptr);
  EXPECT_STREQ(p1->promotion, "warning-bearing");
  EXPECT_TRUE(ruleAppliesToVendor(*p1, 0));
  EXPECT_TRUE(ruleAppliesToVendor(*p1, 1));
  EXPECT_FALSE(ruleAppliesToVendor(*p1, 2));
  EXPECT_FALSE(ruleAppliesToVendor(*p1, 3));
  EXPECT_EQ(lookupRule("power.p1_power_over_limit "), nullptr);
  EXPECT_EQ(lookupRule("POWER.P1_POWER_OVER_LIMIT"), nullptr);
  EXPECT_STREQ(lookupRule("thermal.amd_junction_proxy")->promotion, "observation");
}

TEST(PromotionRules, PowerFactsPickTheWindowThatRan) {
  struct Case {
    json metrics;
    std::optional<double> power_w, window_s;
  };
  const Case cases[] = {
      {{{"power_window_s", 0}, {"edge_window_s", 30}, {"edge_window_power_w_median", 280}, {"power_w_median", 200}}, 280, 30},
      {{{"power_window_s", 60}, {"power_window_power_w_median", 290}, {"edge_window_power_w_median", 280}}, 290, 60},
      {{{"power_window_s", 60}, {"power_w_median", 200}}, std::nullopt, 60},  // the window's median is missing
      {{{"hotspot_window_power_w_median", 250}, {"power_w_median", 200}}, 250, std::nullopt},
      {{{"power_w_median", 200}}, 200, std::nullopt},
      {{{"power_w_median", "200"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const PowerFacts f = powerFactsOf(burnin(c.metrics), json::object());
    EXPECT_EQ(f.power_w, c.power_w) << c.metrics.dump();
    EXPECT_EQ(f.window_s, c.window_s) << c.metrics.dump();
  }
}

TEST(PowerRows, Thresholds) {
  struct Case {
    const char* name;
    const char* vendor;  // "" for an inventory entry without one
    json metrics;
    json rows;  // the expected promotion rows
  };
  const json p2_base = {{"throttle_power_cap_frac", 0.95}, {"throttle_thermal_frac", 0.1}, {"soak_core_clock_mhz_mean", 500}};
  const auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  const Case cases[] = {
      {"110 % exactly does not fire", "NVIDIA", {{"power_w_median", 330}, {"power_limit_w", 300}}, json::array()},
      {"above 110 % fires", "NVIDIA", {{"power_w_median", 331}, {"power_limit_w", 300}},
       {{{"id", "power.p1_power_over_limit"},
         {"promotion", "warning-bearing"},
         {"args", {{"median_w", 331.0}, {"limit_w", 300.0}, {"pct", 331.0 * 100.0 / 300.0}}}}}},
      {"not evaluated on Apple", "apple", {{"power_w_median", 331}, {"power_limit_w", 300}}, json::array()},
      {"nor without a vendor", "", {{"power_w_median", 331}, {"power_limit_w", 300}}, json::array()},
      {"a quarter of the samples rejected", "nvidia",
       {{"soak_s_sum", 600}, {"sample_period_ms", 100}, {"power_samples_rejected_count", 1500}, {"power_limit_w", 300}},
       {{{"id", "power.p1b_power_rejected"},
         {"promotion", "warning-bearing"},
         {"args", {{"rejected", 1500.0}, {"total_est", 6000.0}, {"share", 0.25}, {"x15_w", 450.0}}}}}},
      {"just under a quarter", "nvidia",
       {{"soak_s_sum", 600}, {"sample_period_ms", 100}, {"power_samples_rejected_count", 1499}, {"power_limit_w", 300}},
       json::array()},
      {"clock under the cap", "nvidia", with(p2_base, {{"power_limit_w", 260}, {"power_limit_default_w", 300}}),
       {{{"id", "power.p2_clock_under_cap"},
         {"promotion", "warning-bearing"},
         {"args", {{"clock_mhz", 500.0}, {"max_mhz", 2000.0}, {"pct", 25.0}, {"cap_share", 0.95}, {"limit_w", 260.0}}}}}},
      {"a cap lowered below 85 % of the default is excluded", "nvidia",
       with(p2_base, {{"power_limit_w", 250}, {"power_limit_default_w", 300}}), json::array()},
      {"a heat window that ran excludes it", "nvidia", with(p2_base, {{"edge_window_s", 30}}), json::array()},
      {"the verdict's cap flag excludes it", "nvidia", with(p2_base, {{"power_cap_below_verdict_flag", 1}}), json::array()},
      {"without a limit the args name none", "nvidia", p2_base,
       {{{"id", "power.p2_clock_under_cap"},
         {"promotion", "warning-bearing"},
         {"args", {{"clock_mhz", 500.0}, {"max_mhz", 2000.0}, {"pct", 25.0}, {"cap_share", 0.95}}}}}},
      {"heat held the clock", "nvidia", with(p2_base, {{"throttle_thermal_frac", 0.5}}), json::array()},
  };
  for (const Case& c : cases) {
    json inventory = {{"max_sm_mhz", 2000}};
    if (c.vendor[0] != '\0') inventory["vendor"] = c.vendor;
    EXPECT_EQ(promotionRowsToJson(evaluatePowerRows(burnin(c.metrics), inventory, false, std::nullopt)), c.rows)
        << c.name;
  }
  // All vendors and an override, for other rule sources.
  const json rows = promotionRowsToJson(evaluatePowerRows(burnin({{"power_w_median", 331}, {"power_limit_w", 300}}),
                                                         json::object(), true, std::string("observation")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["promotion"], "observation");
}

TEST(PromotionRules, FindingsObservationsAndCandidates) {
  const std::vector<PromotionRow> rows = {{"power.p1_power_over_limit", "warning-bearing", {{"pct", 111.0}}},
                                         {"power.p2_clock_under_cap", "anomaly-bearing", json::object()},
                                         {"power.shortfall_cause", "observation", json::object()},
                                         {"correctness.fp32_mismatch", "verdict-bearing", json::object()}};
  RunFacts facts;
  facts.in_container = true;
  CardFindings card;
  applyPromotions(rows, facts, card);
  ASSERT_EQ(card.findings.size(), 2u);
  EXPECT_EQ(card.findings[0].code, "power.p1_power_over_limit");
  EXPECT_EQ(card.findings[0].effect, "incomplete");
  EXPECT_EQ(card.findings[0].reason_class, "unconfirmed");
  EXPECT_EQ(card.findings[0].source, "rule:power.p1_power_over_limit");
  EXPECT_EQ(card.findings[0].args, json({{"pct", 111.0}}));
  EXPECT_EQ(card.findings[1].effect, "anomaly");
  ASSERT_EQ(card.observations.size(), 2u);
  EXPECT_EQ(card.observations[1].code, "correctness.fp32_mismatch");  // verdict-bearing reads as an observation
  EXPECT_EQ(card.observations[1].effect, "observation");
  EXPECT_EQ(candidatesToJson(card.candidates),
            json({{{"rank", 1}, {"source", "host:container"}, {"subject", "host"}},
                  {{"rank", 1}, {"source", "rule:power.p1_power_over_limit"}, {"class", "power_telemetry"}},
                  {{"rank", 2}, {"source", "rule:power.p1_power_over_limit"}, {"class", "vrm_power"}},
                  {{"rank", 3}, {"source", "rule:power.p1_power_over_limit"}, {"class", "vbios_corrupt"}}}));
}

TEST(PromotionRules, ARowWithoutAnIdAddsNothing) {
  CardFindings card;
  applyPromotions({{"", "warning-bearing", json::object()}, {"", "observation", json::object()}}, RunFacts{}, card);
  EXPECT_TRUE(card.findings.empty());
  EXPECT_TRUE(card.observations.empty());
  EXPECT_TRUE(card.candidates.empty());
}

}  // namespace
}  // namespace xk::promotion_rules_test
