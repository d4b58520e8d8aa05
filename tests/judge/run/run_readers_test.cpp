#include "judge/run/run_readers.h"

#include <gtest/gtest.h>

namespace xk::run_readers_test {
namespace {

using nlohmann::json;

TEST(RunReaders, MetricNumberReadsNumbersAndNumericText) {
  const json m = json::parse(
      R"({"gb":"12.5 GB","abc":"abc","neg":-3,"obj":{"v":7},"b":true,"huge":"1e999","blank":"  4","negtext":"-2",
          "inf":"inf","nul":null,"arr":[1],"plus":"+6"})");
  struct Case {
    const char* key;
    double value;
  };
  for (Case c : {Case{"gb", 12.5}, Case{"abc", 0}, Case{"neg", 0}, Case{"obj", 7}, Case{"b", 0}, Case{"huge", 0},
                 Case{"blank", 4}, Case{"negtext", 0}, Case{"inf", 0}, Case{"nul", 0}, Case{"arr", 0},
                 Case{"plus", 6}, Case{"missing", 0}}) {
    EXPECT_EQ(metricNumber(m, c.key), c.value) << c.key;
  }
  EXPECT_EQ(metricNumber(json::array(), "gb"), 0);
}

TEST(RunReaders, PositiveNumberReadsOnlyNumbers) {
  const json m = {{"text", "5"}, {"zero", 0}, {"x", 2.5}, {"neg", -1}};
  EXPECT_EQ(positiveNumber(m, "text"), 0);
  EXPECT_EQ(positiveNumber(m, "zero"), 0);
  EXPECT_EQ(positiveNumber(m, "x"), 2.5);
  EXPECT_EQ(positiveNumber(m, "neg"), 0);
}

TEST(RunReaders, MissingOrMistypedMembersReadAsSharedEmptyContainers) {
  const json doc = {{"run", json::array({1})}, {"name", 3}, {"nul", nullptr}};
  const json& run = objectMember(doc, "run");
  EXPECT_TRUE(run.is_object());
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(&objectMember(objectMember(doc, "run"), "partial"), &run);
  EXPECT_TRUE(arrayMember(doc, "missing").is_array());
  EXPECT_EQ(arrayMember(doc, "missing").size(), 0u);
  EXPECT_EQ(stringMember(doc, "name"), "");
  EXPECT_TRUE(hasMember(doc, "nul"));
  EXPECT_FALSE(hasMember(doc, "missing"));
  EXPECT_FALSE(hasMember(json("x"), "name"));
  EXPECT_EQ(objectMember(run, "x").value("disposition", std::string("none")), "none");
}

TEST(RunReaders, FanStalled) {
  EXPECT_TRUE(fanStalled({{"fan_pct_peak", 30}, {"fan_rpm_peak", 0}}));
  EXPECT_FALSE(fanStalled({{"fan_pct_peak", 29.9}, {"fan_rpm_peak", 0}}));
  EXPECT_FALSE(fanStalled({{"fan_pct_peak", 80}}));
  EXPECT_TRUE(fanStalled({{"fan_pct_peak", 80}, {"fan_rpm_peak", -1}}));
  EXPECT_FALSE(fanStalled({{"fan_pct_peak", 80}, {"fan_rpm_peak", 900}}));
}

TEST(RunReaders, StepPredicatesAreExact) {
  EXPECT_TRUE(isLoadedStep("burnin", ""));
  EXPECT_FALSE(isLoadedStep("burnin", "performance"));
  EXPECT_TRUE(isLoadedStep("gemm", "health"));
  EXPECT_FALSE(isLoadedStep("gemm", ""));
  EXPECT_TRUE(isVramStep("vram-cold"));
  EXPECT_FALSE(isVramStep("VRAM"));
  EXPECT_TRUE(isPerformanceStage("performance"));
  EXPECT_TRUE(isStressOrHealth("stress"));
  EXPECT_EQ(componentOfStep("vram"), "");
  EXPECT_EQ(componentOfStep("Codec"), "");
  EXPECT_EQ(componentOfStep("codec"), "media_engine");
  EXPECT_EQ(componentOfStep("interconnect"), "fabric_link");
}

TEST(RunReaders, JoinWithCommas) {
  EXPECT_EQ(joinWithCommas({}), "");
  EXPECT_EQ(joinWithCommas({"a"}), "a");
  EXPECT_EQ(joinWithCommas({"a", "b", "c"}), "a, b, c");
}

}  // namespace
}  // namespace xk::run_readers_test
