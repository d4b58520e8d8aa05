#include "records/metric_readers.h"

#include <gtest/gtest.h>

namespace xk {
namespace {

using nlohmann::json;

TEST(JsonIntOr, NumbersOnly) {
  json o = json::parse(R"({"i":4,"f":1.9,"n":-2.7,"s":"3","b":true,"z":null,"big":1e12})");
  EXPECT_EQ(jsonIntOr(o, "i", -1), 4);
  EXPECT_EQ(jsonIntOr(o, "f", -1), 1);
  EXPECT_EQ(jsonIntOr(o, "n", -1), -2);
  EXPECT_EQ(jsonIntOr(o, "big", -1), 2147483647);
  for (const char* key : {"s", "b", "z", "missing"}) EXPECT_EQ(jsonIntOr(o, key, -1), -1) << key;
  EXPECT_EQ(jsonIntOr(json::array({1}), "i", 9), 9);
}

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
}  // namespace xk
