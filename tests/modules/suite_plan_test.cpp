#include "modules/suite_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "modules/stage_catalog.h"
#include "tests/support/scratch_dir.h"

namespace xk::suite_plan_test {
namespace {

std::vector<std::string> namesOf(const std::vector<SuiteStep>& steps) {
  std::vector<std::string> names;
  for (const SuiteStep& s : steps) names.push_back(s.name);
  return names;
}

const SuiteStep* stepNamed(const std::vector<SuiteStep>& steps, const std::string& name) {
  for (const SuiteStep& s : steps) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const std::vector<std::string> kAllSteps = {"bandwidth", "interconnect", "nccl",  "sm-check-cold", "silicon",
                                            "vram-cold", "perf",         "pulse", "burnin",        "sm-check",
                                            "vram",      "sparse",       "gfx-verify", "raytrace",  "gemm",
                                            "codec"};

class SuitePlan : public ::testing::Test {
 protected:
  // Every test gets a store of its own, so no saved recipe of the user leaks in.
  void SetUp() override { ::setenv("XK_DATA_DIR", m_store.path().c_str(), 1); }
  test::ScratchDir m_store;
};

TEST_F(SuitePlan, StepsOfEachProfile) {
  struct Case {
    const char* profile;
    int override_s;
    size_t steps;
    int32_t burnin_s;
    int32_t soak_profile_s;
  } cases[] = {{"diagnostic", 0, 16, 540, 540}, {"endurance", 0, 16, 2700, 2700}, {"express", 0, 15, 8, 8},
               {"stress", 0, 4, 600, 600},      {"stress", 30, 4, 30, 600},       {"Stress", 0, 16, 540, 540},
               {"anything", -5, 16, 540, 540}};
  for (const Case& c : cases) {
    RunProfilePlan plan = profilePlan(c.profile, c.override_s);
    std::vector<SuiteStep> steps = suiteModulesFor(plan);
    EXPECT_EQ(steps.size(), c.steps) << c.profile;
    const SuiteStep* burnin = stepNamed(steps, "burnin");
    ASSERT_NE(burnin, nullptr) << c.profile;
    EXPECT_EQ(burnin->seconds, c.burnin_s) << c.profile;
    EXPECT_TRUE(burnin->timed);
    EXPECT_EQ(plan.soak_profile_s, c.soak_profile_s) << c.profile;
  }
  EXPECT_EQ(namesOf(suiteModulesFor(profilePlan("diagnostic", 0))), kAllSteps);
  EXPECT_EQ(namesOf(suiteModulesFor(profilePlan("stress", 0))),
            (std::vector<std::string>{"burnin", "sm-check", "vram", "gemm"}));
  EXPECT_EQ(stepNamed(suiteModulesFor(profilePlan("express", 0)), "pulse"), nullptr);
  EXPECT_EQ(profilePlan("express", 0).vram_fraction, 0.6);
  EXPECT_EQ(profilePlan("express", 0).run_gfx, 0);
  EXPECT_EQ(profilePlan("stress", 0).adaptive_plateau, 1);
  EXPECT_EQ(profilePlan("endurance", 0).p2p_time_budget_s, 1800.0);
}

TEST_F(SuitePlan, FlagsAndStagesOfTheSteps) {
  std::vector<SuiteStep> steps = suiteModulesFor(profilePlan("endurance", 0));
  for (const SuiteStep& s : steps) {
    EXPECT_EQ(s.needs_two_gpus, s.name == "interconnect" || s.name == "nccl") << s.name;
    EXPECT_EQ(s.own_device_selection, s.name == "gfx-verify" || s.name == "raytrace") << s.name;
    EXPECT_EQ(s.needs_compute_runtime, s.name == "raytrace") << s.name;
    EXPECT_EQ(s.timed, s.name == "pulse" || s.name == "burnin") << s.name;
    EXPECT_EQ(s.stage_kind, stageKind(s.name)) << s.name;
  }
  EXPECT_EQ(stepNamed(steps, "pulse")->seconds, 60);
  EXPECT_EQ(stepNamed(steps, "gemm")->seconds, 0);
  EXPECT_EQ(stepNamed(steps, "burnin")->stage_kind, StageKind::stress);
  EXPECT_EQ(stepNamed(steps, "sm-check-cold")->stage_kind, StageKind::performance);
}

TEST_F(SuitePlan, CustomProfileReadsTheSavedRecipe) {
  m_store.write("gui_custom_suite.json", R"({"perf": false, "adaptive_plateau": true, "bogus": 1})");
  RunProfilePlan plan = profilePlan("custom", 0);
  std::vector<std::string> want;
  for (const std::string& s : kAllSteps) {
    if (s != "perf" && s != "sm-check-cold" && s != "vram-cold") want.push_back(s);
  }
  EXPECT_EQ(namesOf(suiteModulesFor(plan)), want);
  EXPECT_EQ(plan.adaptive_plateau, 1);  // the recipe may switch it back on
  EXPECT_EQ(plan.gemm_iters, 60);       // the rest is diagnostic

  // The cold passes have a switch of their own; a recipe saved without it runs them with "perf".
  struct Case {
    const char* recipe;
    bool perf, cold;
  } cases[] = {{R"({"perf": false, "cold": true})", false, true},
               {R"({"perf": true, "cold": false})", true, false},
               {R"({"perf": true})", true, true},
               {R"({"perf": false, "cold": 1})", false, false}};  // not a flag: the perf it rode on
  for (const Case& c : cases) {
    m_store.write("gui_custom_suite.json", c.recipe);
    const std::vector<SuiteStep> steps = suiteModulesFor(profilePlan("custom", 0));
    EXPECT_EQ(stepNamed(steps, "perf") != nullptr, c.perf) << c.recipe;
    EXPECT_EQ(stepNamed(steps, "sm-check-cold") != nullptr, c.cold) << c.recipe;
    EXPECT_EQ(stepNamed(steps, "vram-cold") != nullptr, c.cold) << c.recipe;
  }

  for (const char* text : {"not json", "[1, 2]", "", "{\"perf\": false,}"}) {
    m_store.write("gui_custom_suite.json", text);
    plan = profilePlan("custom", 0);
    EXPECT_EQ(namesOf(suiteModulesFor(plan)), kAllSteps) << text;
    EXPECT_EQ(plan.adaptive_plateau, 0) << text;
  }
}

TEST_F(SuitePlan, AvailableStepsFollowCardsAndFactory) {
  std::vector<SuiteStep> steps = suiteModulesFor(profilePlan("diagnostic", 0));
  StepModuleFactory all_but_raytrace = [](const std::string& step) -> std::unique_ptr<ITestModule> {
    struct Module : ITestModule {
      std::string name() const override { return "m"; }
      ModuleResult run(const TestConfig&, const std::vector<GpuContext>&) override { return {}; }
    };
    if (step == "raytrace") return nullptr;
    return std::make_unique<Module>();
  };
  std::vector<SuiteStep> one = availableSteps(steps, all_but_raytrace, 1);
  EXPECT_EQ(one.size(), 13u);
  EXPECT_EQ(stepNamed(one, "interconnect"), nullptr);
  EXPECT_EQ(stepNamed(one, "nccl"), nullptr);
  EXPECT_EQ(stepNamed(one, "raytrace"), nullptr);
  EXPECT_EQ(stepNamed(one, "burnin")->seconds, 540);  // kept steps keep their fields
  EXPECT_EQ(availableSteps(steps, all_but_raytrace, 2).size(), 15u);
  EXPECT_TRUE(availableSteps(steps, StepModuleFactory(), 2).empty());
}

TEST_F(SuitePlan, ConfigurationOfAPlan) {
  RunProfilePlan plan = profilePlan("express", 0);
  TestConfig config = makeTestConfig(plan);
  EXPECT_EQ(config.buffer_bytes, 536870912u);
  EXPECT_FALSE(config.load_gfx);
  EXPECT_EQ(config.vram_fraction, 0.6);
  EXPECT_EQ(config.gemm_iters, 3);
  EXPECT_TRUE(makeTestConfig(profilePlan("diagnostic", 0)).load_gfx);
}

TEST(NextUsableGpu, SkipsCardsTheRuntimeCannotUseAndExcludedOnes) {
  auto cards = [](std::vector<int32_t> runtime) {
    std::vector<GpuContext> list(runtime.size());
    for (size_t i = 0; i < runtime.size(); ++i) list[i].runtime_index = runtime[i];
    return list;
  };
  struct Case {
    std::vector<int32_t> runtime;
    std::vector<uint8_t> excluded;
    size_t want;
  } cases[] = {
      {{-2, 0, 1}, {0, 1}, 2},
      {{-2, 0, 1}, {}, 1},
      {{-2, 0, 1}, {1, 1, 1}, 1},  // all excluded: the first usable one
      {{-2}, {}, 0},
      {{}, {}, 0},
      {{-1, -1}, {1}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(nextUsableGpu(cards(c.runtime), c.excluded), c.want);
}

}  // namespace
}  // namespace xk::suite_plan_test
