#include "records/metric_readers.h"

#include <gtest/gtest.h>

namespace xk::metric_readers_test {
namespace {

using nlohmann::json;

TEST(MetricFlagSet, OnlyAFiniteValueBelowOneIsClear) {
  // The stored document turns a non-finite number into null, so null reads as not set.
  json metrics = json::parse(
      R"({"zero":0,"half":0.5,"one":1,"obj":{"v":2},"objzero":{"v":0},"null":null,"str":"x","bool":false,"nov":{"n":3}})");
  struct Case {
    const char* key;
    bool set;
  };
  for (Case c : {Case{"zero", false}, Case{"half", false}, Case{"one", true}, Case{"obj", true},
                 Case{"objzero", false}, Case{"null", false}, Case{"missing", false}, Case{"str", true},
                 Case{"bool", true}, Case{"nov", true}}) {
    EXPECT_EQ(metricFlagSet(metrics, c.key), c.set) << c.key;
  }
}

TEST(MetricReaders, PositiveAndLoadEvidence) {
  json metrics = json::parse(R"({"a":{"v":2.5},"b":-1,"c":"4"})");
  EXPECT_EQ(positiveMetric(metrics, "a"), 2.5);
  EXPECT_EQ(positiveMetric(metrics, "b"), 0);
  EXPECT_EQ(positiveMetric(metrics, "c"), 0);
  EXPECT_TRUE(hasLoadEvidence(json::parse(R"({"soak_s_sum":null})")));
  EXPECT_TRUE(hasLoadEvidence(json::parse(R"({"performance_clean_flag":{"v":1}})")));
  EXPECT_FALSE(hasLoadEvidence(json::parse(R"({"performance_clean_flag":0.5})")));
}

TEST(HeaterFp32Rate, DividesByTheWindowElseTheSoak) {
  EXPECT_EQ(heaterFp32Rate(json::parse(R"({"heater_fp32_work_tflop":600,"hotspot_window_s":60,"soak_s_sum":300})")), 10);
  EXPECT_EQ(heaterFp32Rate(json::parse(R"({"heater_fp32_work_tflop":600,"soak_s_sum":300})")), 2);
  EXPECT_EQ(heaterFp32Rate(json::parse(R"({"heater_fp32_work_tflop":600,"hotspot_window_s":0,"soak_s_sum":300})")), 0);
  EXPECT_EQ(heaterFp32Rate(json::parse(R"({"heater_fp32_work_tflop":600,"soak_s_sum":300,"heater_mma_recipe_code":2})")), 0);
  EXPECT_EQ(heaterFp32Rate(json::object()), 0);
}

}  // namespace
}  // namespace xk::metric_readers_test
