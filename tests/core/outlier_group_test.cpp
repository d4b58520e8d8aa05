#include "core/outlier_group.h"

#include <gtest/gtest.h>

namespace xk {
namespace {

std::vector<std::pair<std::string, double>> pairs(std::vector<double> values) {
  std::vector<std::pair<std::string, double>> out;
  for (size_t i = 0; i < values.size(); ++i) out.emplace_back(std::string("c").append(std::to_string(i)), values[i]);
  return out;
}

TEST(OutlierGroup, MedianSigmaAndMarksFollowTheRobustStatistics) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double median;
    double sigma;
    bool comparable;
    std::vector<bool> outliers;
    double last_pct;  // pct_vs_median of the last row
  };
  const Case cases[] = {
      {"far card", {300, 301, 299, 240}, 299.5, 1.4826, true, {false, false, false, true}, (240 - 299.5) / 299.5 * 100},
      {"zero sigma relative distance", {100, 100, 112}, 100, 0, true, {false, false, true}, 12},
      {"zero sigma within a tenth", {100, 100, 109}, 100, 0, true, {false, false, false}, 9},
      {"two values are not comparable", {100, 300}, 200, 1.4826 * 100, false, {false, false}, 0},
      {"one value has no sigma", {5}, 5, 0, false, {false}, 0},
      {"median zero gives no percentage", {0, 0, 0, 5}, 0, 0, true, {false, false, false, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutlierGroup g = buildOutlierGroup("m", pairs(c.values), 4.0);
    EXPECT_DOUBLE_EQ(g.median, c.median);
    EXPECT_NEAR(g.robust_sigma, c.sigma, 1e-9);
    EXPECT_EQ(g.comparable, c.comparable);
    ASSERT_EQ(g.rows.size(), c.values.size());
    int marked = 0;
    for (size_t i = 0; i < g.rows.size(); ++i) {
      EXPECT_EQ(g.rows[i].outlier, c.outliers[i]) << i;
      EXPECT_EQ(g.rows[i].id, std::string("c").append(std::to_string(i)));
      marked += g.rows[i].outlier;
    }
    EXPECT_EQ(g.outliers, marked);
    EXPECT_NEAR(g.rows.back().pct_vs_median, c.last_pct, 1e-9);
  }
}

TEST(OutlierGroup, ARowOfAGroupThatIsNotComparableScoresNothing) {
  const OutlierGroup g = buildOutlierGroup("m", pairs({1, 1000}), 4.0);
  for (const OutlierRow& r : g.rows) {
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.pct_vs_median, 0);
  }
}

TEST(MetricKeysFlagged, ThePeerColumnNamesTheComparedMetricsOnly) {
  const std::set<std::string> peer = metricKeysFlagged(&MetricInfo::peer);
  EXPECT_EQ(peer.size(), 66u);
  EXPECT_TRUE(peer.count("power_w_mean"));
  EXPECT_TRUE(peer.count("vram_read_gbps_best_of"));
  EXPECT_FALSE(peer.count("vram_fault_class_code"));
}

}  // namespace
}  // namespace xk
