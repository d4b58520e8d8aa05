#include "core/work_scale.h"

#include <gtest/gtest.h>

#include "core/knob_table.h"
#include "hal/sim/sim_runtime.h"
#include "modules/suite_plan.h"

namespace xk {
namespace {

// The default profile on the short form's scale: the console line names every knob it changed.
TEST(WorkScale, TheDiagnosticProfileOnTheShortFormsScale) {
  RunProfilePlan plan = profilePlan("diagnostic", 0);
  const WorkScaling scaling = applyWorkScale(plan, 1e-4);
  EXPECT_EQ(workScaleLine(scaling),
            "simulated machine: repeated work scaled to 1/10000 (soak_s_sum 540 -> 8, pulse_seconds 40 -> 9, "
            "memory_window_s 120 -> 4, gemm_iters 60 -> 1, gemm_exact_c4_inputs 12 -> 1, raytrace_iters 100 -> 1, "
            "samples 11 -> 3, inner_iters 48 -> 4, sparsity_iters 300000 -> 30, graphics_verify_frames_count 256 -> "
            "4, selftest_iters 65536 -> 64, vram_soak_s 30 -> 1, heat_iters 16 -> 1)");
  EXPECT_EQ(plan.sparsity_iters, 30);
  EXPECT_EQ(plan.vram_static_s, 0);  // off stays off
  EXPECT_EQ(plan.soak_profile_s, 540);  // the profile's own burn-in, as the record names it
  // The steps the plan switches on are the same: a timed step keeps its place at its floor.
  EXPECT_EQ(suiteModulesFor(plan).size(), suiteModulesFor(profilePlan("diagnostic", 0)).size());
  // What the run's configuration receives is the scaled plan.
  EXPECT_EQ(makeTestConfig(plan).sparsity_iters, 30);
}

// The machine's scale reaches the plan through the runtime layer: a description of scale 1 gives the
// profile's own values, the short form its own scale, a real card always 1.
TEST(WorkScale, TheRuntimesScaleDecidesThePlan) {
  struct Case {
    const char* description;
    int32_t sparsity_iters;
  } cases[] = {
      {R"({"work_scale": 1, "cards": [{"vendor": "nvidia"}]})", 300000},
      {R"({"work_scale": 0.001, "cards": [{"vendor": "amd"}]})", 300},
      {R"({"cards": [{"vendor": "nvidia"}]})", 30},
  };
  for (const Case& c : cases) {
    auto spec = parseSimMachineJson(c.description);
    ASSERT_TRUE(spec.ok()) << c.description;
    SimMachine machine(spec.value());
    RunProfilePlan plan = profilePlan("diagnostic", 0);
    const WorkScaling scaling = applyWorkScale(plan, machine.runtime(spec->cards[0].vendor).workScale());
    EXPECT_EQ(plan.sparsity_iters, c.sparsity_iters) << c.description;
    EXPECT_EQ(scaling.knobs.empty(), c.sparsity_iters == 300000) << c.description;
  }
  EXPECT_EQ(cudaGpuRuntime().workScale(), 1.0);
}

TEST(WorkScale, OneKnobAtATime) {
  struct Case {
    const char* label;
    double scale;
    int32_t RunProfilePlan::*knob;
    int32_t asked;
    int32_t run;
  } cases[] = {
      {"scaled and rounded", 1e-4, &RunProfilePlan::sparsity_iters, 300000, 30},
      {"half", 0.5, &RunProfilePlan::sparsity_iters, 300001, 150001},
      {"below its floor: the floor", 1e-4, &RunProfilePlan::selftest_iters, 4096, 64},
      {"asked below the floor: kept", 1e-4, &RunProfilePlan::selftest_iters, 10, 10},
      {"0 means off: kept", 1e-4, &RunProfilePlan::soak_s_sum, 0, 0},
      {"negative: kept", 1e-4, &RunProfilePlan::pulse_seconds, -5, -5},
      {"scale 1 runs the profile", 1.0, &RunProfilePlan::sparsity_iters, 300000, 300000},
      {"a scale that is no scale counts as 1", 0.0, &RunProfilePlan::sparsity_iters, 300000, 300000},
      {"not a knob of repeated work", 1e-4, &RunProfilePlan::mma_select, 2, 2},
  };
  for (const Case& c : cases) {
    RunProfilePlan plan;
    plan.*c.knob = c.asked;
    applyWorkScale(plan, c.scale);
    EXPECT_EQ(plan.*c.knob, c.run) << c.label;
  }
}

// A saved recipe's values go through the same table as a profile's.
TEST(WorkScale, ARecipesValuesAreScaledLikeAProfiles) {
  RunProfilePlan plan;
  plan.sparsity_iters = 1000000;
  plan.soak_s_sum = 60;
  const WorkScaling scaling = applyWorkScale(plan, 0.01);
  // The plan's base values change too: samples (3) and gemm_iters (1) are at their floors already.
  std::vector<std::string> names;
  for (const ScaledKnob& k : scaling.knobs) names.push_back(k.knob);
  EXPECT_EQ(names, (std::vector<std::string>{"soak_s_sum", "gemm_exact_c4_inputs", "inner_iters", "sparsity_iters",
                                             "selftest_iters", "heat_iters"}));
  EXPECT_EQ(scaling.knobs[0].knob, "soak_s_sum");
  EXPECT_EQ(scaling.knobs[0].profile_value, 60);
  EXPECT_EQ(scaling.knobs[0].run_value, 8);
  EXPECT_EQ(plan.sparsity_iters, 10000);
}

TEST(WorkScale, EveryRowIsAnIntegerKnobOfTheKnobTable) {
  for (const WorkScaleRow& row : workScaleTable()) {
    bool found = false;
    for (const KnobDescriptor& k : knobTable()) found = found || (std::string(k.name) == row.knob && k.type == KnobType::int32);
    EXPECT_TRUE(found) << row.knob;
    EXPECT_GE(row.floor, 1) << row.knob;
  }
}

TEST(WorkScale, TheScaleAsText) {
  EXPECT_EQ(workScaleText(1e-4), "1/10000");
  EXPECT_EQ(workScaleText(0.5), "1/2");
  EXPECT_EQ(workScaleText(0.3), "0.3");
  EXPECT_EQ(workScaleLine(WorkScaling{}), "");
  EXPECT_EQ(workScaleLine(WorkScaling{0.5, {}}), "simulated machine: repeated work scaled to 1/2 (no knob of this plan changed)");
}

}  // namespace
}  // namespace xk
