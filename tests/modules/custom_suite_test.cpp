#include "modules/custom_suite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/step_knobs.h"
#include "tests/support/scratch_dir.h"

namespace xk::custom_suite_test {
namespace {

TEST(CustomSuite, OnlyTheNamedKnobsChange) {
  RunProfilePlan base;
  RunProfilePlan plan = base;
  applyCustomSuiteText(plan, R"({"vram_fraction": 0.5})");
  EXPECT_EQ(plan.vram_fraction, 0.5);
  plan.vram_fraction = base.vram_fraction;
  EXPECT_EQ(customSuiteText(plan), customSuiteText(base));
}

TEST(CustomSuite, ValuesAreReadByTheKnobsType) {
  RunProfilePlan plan;
  applyCustomSuiteText(plan, R"({
      "perf": false, "jpeg": 1, "raytrace": "no",
      "gemm_iters": 7.9, "samples": true, "inner_iters": -3.5, "heat_iters": 1e12, "heat_waves": "4",
      "p2p_time_budget_s": 12, "vram_soak_s": null, "selftest_iters": [1]})");
  EXPECT_EQ(plan.perf, 0);
  EXPECT_EQ(plan.jpeg, 1);      // a number is not a flag
  EXPECT_EQ(plan.raytrace, 1);
  EXPECT_EQ(plan.gemm_iters, 7);
  EXPECT_EQ(plan.samples, 1);
  EXPECT_EQ(plan.inner_iters, -3);
  EXPECT_EQ(plan.heat_iters, 2147483647);
  EXPECT_EQ(plan.heat_waves, 0);
  EXPECT_EQ(plan.p2p_time_budget_s, 12.0);
  EXPECT_EQ(plan.vram_soak_s, 0);
  EXPECT_EQ(plan.selftest_iters, 65536);
}

TEST(CustomSuite, ValuesStayWithinWhatTheProgramRuns) {
  struct Case {
    const char* text;
    int32_t streams;
    int32_t soak;
    double fraction;
  } cases[] = {
      {R"({"gemm_streams_count": 0})", 1, 0, 0.98},
      {R"({"gemm_streams_count": 9})", 4, 0, 0.98},
      {R"({"gemm_streams_count": 3})", 3, 0, 0.98},
      {R"({"soak_s_sum": 999999})", 1, 86400, 0.98},
      {R"({"soak_s_sum": 86400})", 1, 86400, 0.98},
      {R"({"vram_fraction": 1.5})", 1, 0, 1.0},
      {R"({"vram_fraction": 0})", 1, 0, 0.98},
      {R"({"vram_fraction": -0.2})", 1, 0, 0.98},
      {R"({"vram_fraction": 0.25})", 1, 0, 0.25},
  };
  for (const Case& c : cases) {
    RunProfilePlan plan;
    applyCustomSuiteText(plan, c.text);
    EXPECT_EQ(plan.gemm_streams_count, c.streams) << c.text;
    EXPECT_EQ(plan.soak_s_sum, c.soak) << c.text;
    EXPECT_EQ(plan.vram_fraction, c.fraction) << c.text;
  }
}

TEST(CustomSuite, WhatARecipeCannotRunIsNamed) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {R"({"gemm_streams_count": 4, "soak_s_sum": 86400, "vram_fraction": 1, "samples": true, "load_probe": -1,
           "p2p_time_budget_s": 2.5, "inner_iters": 7.0})", ""},
      // A key that is no knob would leave the profile's value running: named with the nearest knob.
      {R"({"perf": false, "graphics_verify_frames_cuont": 2})",
       "unknown knob \"graphics_verify_frames_cuont\" (the nearest known knob is \"graphics_verify_frames_count\")"},
      {R"({"soak_s": -5})", "unknown knob \"soak_s\" (the nearest known knob is \"soak_s_sum\")"},
      {R"({"PERF": false})", "unknown knob \"PERF\" (the nearest known knob is \"perf\")"},
      {"", "an empty file"},
      {R"({"soak_s_sum": 86401})", "soak_s_sum must be a whole number from 0 to 86400"},
      {R"({"gemm_streams_count": 0})", "gemm_streams_count must be a whole number from 1 to 4"},
      {R"({"gemm_iters": 7.9})", "gemm_iters must be a whole number from 0 to 2147483647"},
      {R"({"heat_waves": "4"})", "heat_waves must be a whole number from 0 to 2147483647"},
      {R"({"vram_soak_s": null})", "vram_soak_s must be a whole number from 0 to 2147483647"},
      {R"({"heat_iters": 1e12})", "heat_iters must be a whole number from 0 to 2147483647"},
      {R"({"load_probe": 3})", "load_probe must be a whole number from -1 to 2"},
      {R"({"vram_fraction": 0})", "vram_fraction must be a number above 0 and at most 1"},
      {R"({"vram_fraction": 1.5})", "vram_fraction must be a number above 0 and at most 1"},
      {R"({"p2p_time_budget_s": -1})", "p2p_time_budget_s must be a number from 0 to 1000000000"},
      {R"({"jpeg": 1})", "jpeg must be true or false"},
      {"{\"perf\": false", "line 1, column 15: syntax error while parsing object - unexpected end of input; "
                           "expected '}'"},
      {"\"text\"", "not a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(customSuiteTextProblem(c.text), c.problem) << c.text;

  test::ScratchDir store;
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  EXPECT_EQ(customSuiteProblem(), "");  // none saved
  EXPECT_FALSE(customSuiteSaved());
  store.write("gui_custom_suite.json", R"({"jpeg": 1})");
  EXPECT_EQ(customSuiteProblem(), "the custom recipe " + store.file("gui_custom_suite.json") +
                                      ": jpeg must be true or false");
  EXPECT_TRUE(customSuiteSaved());
  ASSERT_TRUE(saveCustomSuite(RunProfilePlan{}).ok());
  EXPECT_EQ(customSuiteProblem(), "");  // what the program saves, it runs
}

TEST(CustomSuite, SavedRecipeHoldsEveryKnobSorted) {
  test::ScratchDir store;
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  EXPECT_EQ(customSuitePath(), store.file("gui_custom_suite.json"));
  RunProfilePlan plan;
  plan.perf = 0;
  plan.gemm_iters = 42;
  plan.p2p_time_budget_s = 0.0;
  ASSERT_TRUE(saveCustomSuite(plan).ok());
  std::string text = store.read("gui_custom_suite.json");
  EXPECT_EQ(text.substr(0, 23), "{\n  \"adaptive_plateau\":");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"p2p_time_budget_s\": 0.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"vram_fraction\": 0.98,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"perf\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"gemm_iters\": 42,\n"), std::string::npos);
  // Every knob once, in the order of the text, and nothing else.
  const nlohmann::json saved = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  size_t at = 0;
  for (const KnobDescriptor& k : knobTable()) {
    keys.push_back(k.name);
    const size_t found = text.find("\n  \"" + std::string(k.name) + "\": ");
    EXPECT_GT(found, at) << k.name << " is missing or out of order";
    at = found == std::string::npos ? at : found;
  }
  std::vector<std::string> saved_keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) saved_keys.push_back(it.key());
  EXPECT_EQ(saved_keys, keys);
  for (const KnobDescriptor& k : knobTable()) {
    const nlohmann::json& v = saved.at(k.name);
    EXPECT_EQ(v.is_boolean(), k.type == KnobType::flag) << k.name;
    EXPECT_EQ(v.is_number_integer(), k.type == KnobType::int32) << k.name;
    EXPECT_EQ(v.is_number_float(), k.type == KnobType::real) << k.name;
  }

  RunProfilePlan read;
  loadCustomSuite(read);
  EXPECT_EQ(customSuiteText(read), customSuiteText(plan));
}

TEST(CustomSuite, AFailedSaveIsReported) {
  test::ScratchDir store;
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  ::mkdir(store.file("gui_custom_suite.json").c_str(), 0700);  // a folder where the file belongs
  Result<Unit> saved = saveCustomSuite(RunProfilePlan{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().context.rfind("cannot save the custom recipe " + store.file("gui_custom_suite.json"), 0), 0u)
      << saved.error().context;

  store.write("file", "x");
  ::setenv("XK_DATA_DIR", store.file("file/below").c_str(), 1);  // no store can be had
  EXPECT_EQ(customSuitePath(), "");
  EXPECT_FALSE(saveCustomSuite(RunProfilePlan{}).ok());
  RunProfilePlan plan;
  loadCustomSuite(plan);  // nothing to read: nothing changes
  EXPECT_EQ(customSuiteText(plan), customSuiteText(RunProfilePlan{}));
}

}  // namespace
}  // namespace xk::custom_suite_test
