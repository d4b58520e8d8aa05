#include "modules/amd_arch_family.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metric_catalog.h"

namespace xk {
namespace amd_arch_family_test {
namespace {

TEST(AmdArchFamily, FamiliesAndTheGfx11NamesAreWholePrefixes) {
  const struct {
    const char* name;
    unsigned family;
    bool gfx1100_to_1103;
  } cases[] = {{"gfx1100", 0, true}, {"gfx1103", 0, true}, {"gfx1150", 5, false}, {"gfx1104", 0, false},
               {"gfx110", 0, false}, {"gfx1201", 1, false}, {"gfx942", 2, false}, {"gfx90a", 3, false},
               {"gfx908", 4, false}, {"gfx950", 5, false}, {"gfx1030", 5, false}, {"gfx90", 5, false},
               {"", 5, false},       {nullptr, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    EXPECT_EQ(amdArchFamily(c.name), c.family);
    EXPECT_EQ(isGfx1100To1103(c.name), c.gfx1100_to_1103);
  }
  for (const char* name : {"gfx1102", "gfx942", "gfx1102:xnack-"}) EXPECT_TRUE(isOwnHeatDefaultDie(name)) << name;
  for (const char* name : {"gfx1101", "gfx94", "gfx90a", ""}) EXPECT_FALSE(isOwnHeatDefaultDie(name)) << name;
}

// "name:kernel" for each entry, with the rate key's name checked against the precision's.
std::string listed(const char* arch) {
  std::string out;
  for (const PerfPlanEntry& e : peakPrecisionList(arch)) {
    const std::string key = metricName(e.metric);
    EXPECT_EQ(key.substr(key.rfind('_') + 1), e.name) << arch;
    if (!out.empty()) out += ' ';
    out += e.name;
    out += ':' + std::to_string(e.kernel);
  }
  return out;
}

TEST(AmdArchFamily, EachFamilyMeasuresItsPrecisionsOnItsPeakKernels) {
  EXPECT_EQ(listed("gfx1100"), "bf16:4 fp16:3 fp32:0 fp64:1 int8:5 int4:6");
  EXPECT_EQ(listed("gfx1201"), "bf16:8 fp16:7 fp32:0 fp64:1 int8:9 int4:11 fp8:10");
  EXPECT_EQ(listed("gfx942"), "bf16:13 fp16:12 fp32:18 fp64:19 int8:16 fp8:17");
  EXPECT_EQ(listed("gfx90a"), "bf16:13 fp16:12 fp32:18 fp64:19 int8:15");
  EXPECT_EQ(listed("gfx908"), "bf16:14 fp16:12 fp32:18 fp64:1 int8:15");
  EXPECT_EQ(listed("gfx1030"), "fp16:2 fp32:0 fp64:1");
  EXPECT_EQ(peakPrecisionList("gfx1201").back().precision, GemmPrecision::fp8e4m3);
}

TEST(AmdArchFamily, TheOwnHeaterKernel) {
  const struct {
    const char* name;
    bool own_wmma, peak;
    int32_t kind, kernel;
  } cases[] = {
      {"gfx1100", true, false, 1, 2}, {"gfx1100", false, true, 2, 3}, {"gfx1100", true, true, 1, 2},
      {"gfx1201", true, true, 2, 7},  {"gfx942", false, true, 2, 12}, {"gfx1030", false, true, 2, 2},
      {"gfx1030", false, false, 0, 2}, {"gfx1150", true, false, 0, 2},
  };
  for (const auto& c : cases) {
    const OwnHeaterKernel k = chooseOwnHeaterKernel(c.name, c.own_wmma, c.peak);
    EXPECT_EQ(k.kind, c.kind) << c.name << c.own_wmma << c.peak;
    EXPECT_EQ(k.peak_kernel, c.kernel) << c.name << c.own_wmma << c.peak;
  }
}

TEST(AmdArchFamily, TheOwnHeatSurveyOfABox) {
  OwnHeatSurvey survey;
  surveyOwnHeat({}, survey);
  EXPECT_FALSE(survey.all_have_kernel || survey.die_default || survey.all_cdna);
  EXPECT_EQ(survey.min_read_blocks, 0);

  std::vector<OwnHeatCard> cards = {{"gfx942", true, 304}};
  surveyOwnHeat(cards, survey);
  EXPECT_TRUE(survey.all_have_kernel && survey.die_default && survey.all_cdna);
  EXPECT_EQ(survey.min_read_blocks, 7296);

  cards.push_back({"gfx1102", true, 16});
  surveyOwnHeat(cards, survey);
  EXPECT_TRUE(survey.all_have_kernel);
  EXPECT_FALSE(survey.all_cdna);
  EXPECT_FALSE(survey.die_default);  // both dies default alone, but not mixed
  EXPECT_EQ(survey.min_read_blocks, 96);

  surveyOwnHeat({{"gfx1102", true, 16}, {"", true, 16}}, survey);
  EXPECT_FALSE(survey.all_have_kernel);
  EXPECT_FALSE(survey.die_default);
}

TEST(AmdArchFamily, WhatTheSiliconHasAndThePerfStepDoesNotMeasure) {
  EXPECT_EQ(unmeasuredSiliconPrecisions("gfx1201", peakPrecisionList("gfx1201")),
            "fp16 2:4, bf16 2:4, fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, int4 2:4, int8 2:4");
  EXPECT_EQ(unmeasuredSiliconPrecisions("gfx1100", peakPrecisionList("gfx1100")), "");
  EXPECT_EQ(unmeasuredSiliconPrecisions("gfx942", peakPrecisionList("gfx942")),
            "tf32, fp16 2:4, bf16 2:4, fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, int8 2:4");
  EXPECT_EQ(unmeasuredSiliconPrecisions("gfx1030", peakPrecisionList("gfx1030")), "");
  EXPECT_EQ(unmeasuredSiliconPrecisions("gfx950", {}),
            "fp64, fp32, fp16, fp16 2:4, bf16, bf16 2:4, fp8e4m3, fp8e4m3 2:4, fp8e5m2, fp8e5m2 2:4, mxfp8, mxfp6, "
            "mxfp4, int8, int8 2:4, fp6e2m3, fp6e3m2, fp4e2m1, mxfp6e2m3");
  EXPECT_FALSE(archHasMatrixPrecision("gfx1100", 7));
  EXPECT_FALSE(archHasMatrixPrecision("gfx1100", 17));
  EXPECT_TRUE(archHasSparsePrecision("gfx1201", 11));
  EXPECT_FALSE(archHasSparsePrecision("gfx942", 11));
}

}  // namespace
}  // namespace amd_arch_family_test
}  // namespace xk
