#include "core/metric_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/result.h"

namespace xk::metric_catalog_test {
namespace {

TEST(MetricCatalog, SortedUniqueAndAnchored) {
  EXPECT_STREQ(metricName(0), "accuracy_chain_layers_count");
  EXPECT_STREQ(metricName(kMetricCount - 1), "xid_critical_count_peak");
  EXPECT_STREQ(metricName(metric::power_w_mean), "power_w_mean");
  EXPECT_STREQ(metricInfo(metric::power_w_mean).unit, "W");
  for (uint16_t id = 1; id < kMetricCount; ++id) {
    EXPECT_LT(std::strcmp(metricName(id - 1), metricName(id)), 0) << metricName(id);
  }
}

TEST(MetricCatalog, UnitTalliesAndSets) {
  std::map<std::string, int> units;
  int peer = 0, fleet = 0;
  for (uint16_t id = 0; id < kMetricCount; ++id) {
    const MetricInfo& m = metricInfo(id);
    ++units[m.unit];
    peer += m.peer;
    fleet += m.fleet;
    EXPECT_LE(m.kind, 11);
  }
  EXPECT_EQ(units.size(), 23u);
  EXPECT_EQ(units["count"], 154);
  EXPECT_EQ(units["flag"], 89);
  EXPECT_EQ(units["W"], 47);
  EXPECT_EQ(units["per_min"], 1);
  EXPECT_EQ(peer, 66);
  EXPECT_EQ(fleet, 36);
  EXPECT_TRUE(metricInfo(metric::vram_read_gbps_best_of).peer);
  EXPECT_TRUE(metricInfo(metric::vram_read_gbps_best_of).fleet);
  EXPECT_FALSE(metricInfo(metric::soak_s_sum).peer);
}

TEST(MetricKey, StemThenPart) {
  EXPECT_EQ(metricKey(metric_stem::gemm_repeats_count_, "fp16"), "gemm_repeats_count_fp16");
  EXPECT_EQ(metricKey(metric_stem::vram_memory_clock_errors_count_, "810"), "vram_memory_clock_errors_count_810");
  EXPECT_EQ(metricKey(0, "bf16"), "gemm_exact_compared_answers_count_bf16");
}

TEST(SetMetric, StoresUnderCatalogNameAndReplaces) {
  GpuModuleResult r;
  setMetric(r, metric::power_w_mean, 250.0);
  Measurement second(260.0);
  second.n = 12;
  setMetric(r, metric::power_w_mean, second);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics.at("power_w_mean").v, 260.0);
  EXPECT_EQ(r.metrics.at("power_w_mean").n, 12);
}

}  // namespace
}  // namespace xk::metric_catalog_test
