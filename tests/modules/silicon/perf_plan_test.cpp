/*
 * Pins the table of precisions and kernels that perfPlan gives for a compute capability, the
 * metric each entry publishes under, and the list of precisions the silicon has but the plan
 * leaves out. No card or clock is involved: describe turns a plan into one line of text, which is
 * compared whole, so a change in order, kernel number or alternative shows up as a failure.
 */
#include "modules/silicon/perf_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "core/metric_catalog.h"

namespace xk::perf_plan_test {
namespace {

// "name:kernel" (":alt" when it has one) joined with spaces.
std::string describe(const std::vector<PerfPlanEntry>& plan) {
  std::string text;
  for (const PerfPlanEntry& e : plan) {
    if (!text.empty()) text += ' ';
    text += e.name;
    text += ':';
    text += std::to_string(e.kernel);
    // An alternative kernel follows a slash, so fp16 on 7.5 reads "fp16:5/13".
    if (e.has_alt) {
      text += '/';
      text += std::to_string(e.alt_kernel);
    }
  }
  return text;
}

TEST(PerfPlan, PrecisionsAndKernelsByComputeCapability) {
  struct Case {
    int major, minor;
    const char* plan;
  } cases[] = {
      {7, 0, ""},
      {7, 5, "fp32:0 fp16:5/13 fp64:1 int8:8/14 int4:10"},
      {8, 0, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:2 int8:7 int4:9"},
      {8, 6, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:1 int8:7 int4:9"},
      {8, 9, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:1 int8:7 int4:9 fp8:11"},
      {9, 0, "tf32:15 fp32:0 fp16:16 bf16:17 fp64:12 int8:19 fp8:18"},
      {10, 0, "tf32:20 fp32:0 fp16:21 bf16:22 fp64:12 int8:24 fp8:23 nvfp4:28 mxfp8:25 mxfp6:26 mxfp4:27"},
      {10, 3, "tf32:20 fp32:0 fp16:21 bf16:22 fp64:1 int8:7 fp8:23 nvfp4:30 mxfp8:25 mxfp6:26 mxfp4:29"},
      {11, 0, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:1 int8:7"},
      {12, 0, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:1 int8:7 fp8:11 nvfp4:34 mxfp8:31 mxfp6:32 mxfp4:33"},
      {12, 1, "tf32:3 fp32:0 fp16:4 bf16:6 fp64:1 int8:7 fp8:11 nvfp4:34 mxfp8:31 mxfp6:32 mxfp4:33"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(perfPlan(c.major, c.minor)), c.plan) << c.major << "." << c.minor;
}

TEST(PerfPlan, RateKeysAreTheCatalogNamesOfThePrecision) {
  for (const PerfPlanEntry& e : perfPlan(12, 0)) {
    const std::string key = metricName(e.metric);
    // Compares the end of the key with the name: "gemm_tflops_best_of_fp32" has 24 characters, so
    // the last 4 start at 20 and give "fp32".
    EXPECT_EQ(key.substr(key.size() - std::string(e.name).size()), e.name) << key;
  }
}

TEST(PerfPlan, WhatTheSiliconHasAndThisBuildCannotMeasure) {
  struct Case {
    int major, minor;
    const char* missing;
  } cases[] = {
      {8, 6, "tf32 2:4, fp16 2:4, bf16 2:4, int4 2:4, int8 2:4"},
      {8, 9, "tf32 2:4, fp16 2:4, bf16 2:4, fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, int4 2:4, int8 2:4"},
      {7, 0, "fp64, fp32, fp16"},
      {7, 5, ""},
  };
  for (const Case& c : cases) {
    // The answer depends on the plan passed in: 7.0 has an empty plan, so its three dense
    // precisions are all listed, while 8.9 measures fp8 and lists only the sparse form of fp8e4m3.
    EXPECT_EQ(missingKernelPrecisions(c.major, c.minor, perfPlan(c.major, c.minor)), c.missing)
        << c.major << "." << c.minor;
  }
}

}  // namespace
}  // namespace xk::perf_plan_test
