/*
 * Checks compareSiblings, which sets the cards of one run against each other and returns a row for
 * a card far from the median of its group. A group is one metric of one module, read across the
 * cards. The builders make such groups from a plain list of values, and the tests cover the
 * numbers in a row, the groups that must stay silent, and the order of the rows.
 */
#include "judge/run/peer_comparison.h"

#include <gtest/gtest.h>

namespace xk::peer_comparison_test {
namespace {

using nlohmann::json;

json entry(int card, const char* metric, json value) { return {{"gpu_index", card}, {"metrics", {{metric, value}}}}; }

json step(const char* name, const char* metric, std::vector<json> values) {
  json per_gpu = json::array();
  // The position in the list becomes the card index, so the fourth value belongs to card 3.
  for (size_t i = 0; i < values.size(); ++i) per_gpu.push_back(entry(static_cast<int>(i), metric, values[i]));
  return {{"module", name}, {"per_gpu", per_gpu}};
}

std::vector<std::string> lines(const std::vector<SiblingRow>& rows) {
  std::vector<std::string> out;
  for (const SiblingRow& r : rows) out.push_back(r.module + "/" + r.metric + "/" + std::to_string(r.gpu_index));
  return out;
}

TEST(CompareSiblings, ACardFarFromItsSiblingsIsNamedWithItsMedianAndPeers) {
  const json doc = {{"modules", {step("burnin", "power_w_mean", {300, 301, 299, 240})}}};
  const std::vector<SiblingRow> rows = compareSiblings(doc);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].module, "burnin");
  EXPECT_EQ(rows[0].gpu_index, 3);
  EXPECT_DOUBLE_EQ(rows[0].value, 240);
  // The median includes the odd card itself: 240, 299, 300 and 301 give (299 + 300) / 2 = 299.5.
  // The distance is (240 - 299.5) / 299.5, about -19.87 percent, and peers likewise counts all
  // four cards.
  EXPECT_DOUBLE_EQ(rows[0].peer_median, 299.5);
  EXPECT_NEAR(rows[0].pct_from_median, -19.87, 0.01);
  EXPECT_EQ(rows[0].peers, 4);
}

TEST(CompareSiblings, GroupsThatAreSmallCloseOrOutsideThePeerSetGiveNoRow) {
  struct Case {
    const char* name;
    json modules;
  };
  // Two cards are too few to tell which one is off, and a median of 0 allows no percentage. Where
  // the 240 is a text or has no card index it drops out, leaving 300, 301 and 299, which lie close
  // together. The last two cases hold values that would give a row under a usable module name.
  const Case cases[] = {
      {"two cards", json::array({step("burnin", "power_w_mean", {300, 240})})},
      {"twelve percent is below fifteen", json::array({step("burnin", "power_w_mean", {100, 100, 112})})},
      {"median zero", json::array({step("burnin", "power_w_mean", {0, 0, 0, 50})})},
      {"not a peer metric", json::array({step("vram", "vram_fault_class_code", {1, 1, 1, 9})})},
      {"text is not read", json::array({step("burnin", "power_w_mean", {300, 301, 299, "240"})})},
      {"no card index", json::array({{{"module", "burnin"},
                                      {"per_gpu", {entry(0, "power_w_mean", 300), entry(1, "power_w_mean", 301),
                                                   entry(2, "power_w_mean", 299),
                                                   {{"metrics", {{"power_w_mean", 240}}}}}}}})},
      {"a module without a name", json::array({{{"per_gpu", step("x", "power_w_mean", {300, 301, 299, 240})["per_gpu"]}}})},
      {"a module name of another type", json::array({{{"module", 7}, {"per_gpu", step("x", "power_w_mean", {300, 301, 299, 240})["per_gpu"]}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(compareSiblings({{"modules", c.modules}}).empty());
  }
  EXPECT_TRUE(compareSiblings(json::array()).empty());
}

TEST(CompareSiblings, RowsSortByStepThenMetricThenCardAndReadValueObjects) {
  // The steps are given with gemm first and power before temperature, so the expected order must
  // come from sorting. Card 0 gives its power as an object with the value under "v"; it reads as
  // 240 against a median of 299.5 and is named like a plain number.
  const json doc = {{"modules",
                     {step("gemm", "gemm_tflops_best_of_fp16", {100, 100, 100, 50}),
                      step("burnin", "power_w_mean", {json{{"v", 240}}, 300, 301, 299}),
                      step("burnin", "edge_c_peak", {60, 61, 60, 90})}}};
  EXPECT_EQ(lines(compareSiblings(doc)), (std::vector<std::string>{"burnin/edge_c_peak/3", "burnin/power_w_mean/0",
                                                                   "gemm/gemm_tflops_best_of_fp16/3"}));
}

}  // namespace
}  // namespace xk::peer_comparison_test
