#include "core/outlier_group.h"

#include <gtest/gtest.h>

namespace xk::outlier_group_test {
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

TEST(OutlierGroup, EdgesOfTheScoreAndThePercentage) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double last_score;
    bool last_outlier;
    double last_pct;
  } cases[] = {
      {"a relative distance of exactly 0.1 is no outlier", {10, 10, 10, 10, 11}, 0.1, false, 10},
      {"0.2 is", {10, 10, 10, 10, 12}, 0.2, true, 20},
      {"around a zero median the denominator is 1", {0, 0, 0, 0.5}, 0.5, true, 0},
      // median 100, sigma 1.4826: 140 scores 26.98
      {"far in robust sigmas", {100, 101, 99, 100, 140}, 40 / 1.4826, true, 40},
      {"above a negative median the percentage is negative", {-10, -10, -10, -8}, 0.2, true, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutlierGroup g = buildOutlierGroup("m", pairs(c.values), 4.0);
    EXPECT_NEAR(g.rows.back().score, c.last_score, 1e-12);
    EXPECT_EQ(g.rows.back().outlier, c.last_outlier);
    EXPECT_NEAR(g.rows.back().pct_vs_median, c.last_pct, 1e-9);
  }
  EXPECT_EQ(buildOutlierGroup("m", pairs({10, 10, 10, 10, 11}), 4.0).rows.back().score, 0.1);
  // A score equal to the threshold is no outlier.
  EXPECT_FALSE(buildOutlierGroup("m", pairs({100, 101, 99, 100, 140}), 40 / 1.4826).rows.back().outlier);
  EXPECT_NEAR(robustStats({100, 300}), 1.4826 * 100, 1e-9);
  EXPECT_EQ(robustStats({7}), 0);
}

TEST(MetricKeysFlagged, TheFleetColumnNamesTheMetricsAFleetScanCompares) {
  const std::set<std::string> fleet = metricKeysFlagged(&MetricInfo::fleet);
  EXPECT_EQ(fleet, (std::set<std::string>{
                       "accuracy_chain_relative_error_ratio_fp8e4m3", "gemm_tflops_best_of_bf16",
                       "gemm_tflops_best_of_fp16", "gemm_tflops_best_of_fp32", "gemm_tflops_best_of_fp64",
                       "gemm_tflops_best_of_fp8", "gemm_tflops_best_of_mxfp4", "gemm_tflops_best_of_mxfp6",
                       "gemm_tflops_best_of_mxfp8", "gemm_tflops_best_of_nvfp4", "gemm_tflops_best_of_tf32",
                       "gemm_tops_best_of_int4", "gemm_tops_best_of_int8", "nvlink_recovery_events_count",
                       "silicon_compute_units_count", "silicon_fp32_core_clock_mhz_median",
                       "silicon_fp32_flops_per_unit_clock_ratio_median", "silicon_fp64_core_clock_mhz_median",
                       "silicon_fp64_flops_per_unit_clock_ratio_median", "soak_core_clock_mhz_mean",
                       "soak_memory_clock_mhz_mean", "throttle_board_limit_frac", "throttle_hardware_brake_frac",
                       "throttle_hardware_thermal_frac", "throttle_power_cap_frac", "throttle_reliability_frac",
                       "throttle_thermal_frac", "violation_board_limit_frac", "violation_low_utilization_frac",
                       "violation_power_frac", "violation_reliability_frac", "violation_sync_boost_frac",
                       "violation_thermal_frac", "violation_total_app_frac", "violation_total_base_frac",
                       "vram_read_gbps_best_of"}));
}

TEST(MetricKeysFlagged, ThePeerColumnNamesTheComparedMetricsOnly) {
  const std::set<std::string> peer = metricKeysFlagged(&MetricInfo::peer);
  EXPECT_EQ(peer.size(), 66u);
  EXPECT_TRUE(peer.count("power_w_mean"));
  EXPECT_TRUE(peer.count("vram_read_gbps_best_of"));
  EXPECT_FALSE(peer.count("vram_fault_class_code"));
}

}  // namespace
}  // namespace xk::outlier_group_test
