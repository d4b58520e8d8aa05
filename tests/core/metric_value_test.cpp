#include "core/metric_value.h"

#include <gtest/gtest.h>

namespace xk::metric_value_test {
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

TEST(ReadMetricValue, BareNumberOrObjectWithNumericV) {
  double out = -1;
  EXPECT_TRUE(readMetricValue(json(2.5), out));
  EXPECT_EQ(out, 2.5);
  EXPECT_TRUE(readMetricValue(json{{"v", 7}}, out));
  EXPECT_EQ(out, 7);
  out = -1;
  for (const json& v : {json("3"), json(true), json::array({1}), json(nullptr), json{{"n", 3}}}) {
    EXPECT_FALSE(readMetricValue(v, out)) << v.dump();
    EXPECT_EQ(out, -1);
  }
  EXPECT_FALSE(readMetric(json::array(), "a", out));
  EXPECT_TRUE(readMetric(json{{"a", {{"v", 1}}}}, "a", out));
  EXPECT_EQ(out, 1);
}

}  // namespace
}  // namespace xk::metric_value_test
