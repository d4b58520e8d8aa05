#include "core/work_scale.h"

#include <gtest/gtest.h>

#include "modules/plan_work_scale.h"
#include "modules/step_knobs.h"
#include "hal/sim/sim_runtime.h"
#include "modules/suite_plan.h"

namespace xk::work_scale_test {
namespace {

// The default profile on the short form's scale: the console line names every knob it changed.
TEST(WorkScale, TheDiagnosticProfileOnTheShortFormsScale) {
  RunProfilePlan plan = profilePlan("diagnostic", 0);
  const WorkScaling scaling = applyWorkScale(plan, 1e-4);
  EXPECT_EQ(workScaleLine(scaling),
            "simulated machine: repeated work scaled to 1/10000 (soak_s_sum 540 -> 8, pulse_seconds 40 -> 9, "
            "memory_window_s 120 -> 4, gemm_iters 60 -> 1, gemm_exact_c4_inputs 12 -> 1, raytrace_iters 100 -> 1, "
            "samples 11 -> 3, inner_iters 48 -> 4, sparsity_iters 300000 -> 30, graphics_verify_frames_count 256 -> "
            "4, selftest_iters 65536 -> 64, vram_soak_s 30 -> 1, heat_iters 16 -> 1); the soak window's hot tail, "
            "exact-check waits, codec tail and graphics frames at the same scale, each at least its floor; the di/dt "
            "sweep's warm-up, calibration and rungs at the same scale, each at least one launch; the perf step's "
            "clock ramps and timed windows on NVIDIA cards at the same scale, each at least one launch, five to nine "
            "windows a rate still; the copy checks' warm-ups and timed windows and the all-reduce's warm-ups at the "
            "same scale, each at least one copy or all-reduce");
  EXPECT_EQ(plan.sparsity_iters, 30);
  EXPECT_EQ(plan.vram_static_s, 0);  // off stays off
  EXPECT_EQ(plan.soak_profile_s, 540);  // the profile's own burn-in, as the record names it
  // The steps the plan switches on are the same: a timed step keeps its place at its floor.
  EXPECT_EQ(suiteModulesFor(plan).size(), suiteModulesFor(profilePlan("diagnostic", 0)).size());
  // What the run's configuration receives is the scaled plan.
  EXPECT_EQ(makeTestConfig(plan).sparsity_iters, 30);
}

// The quick pass of `diagnose` on the short form's scale: its frames of the graphics scan are the
// profile's repeated work as the default profile's are, and a real card draws all of them.
TEST(WorkScale, TheQuickPassScalesItsGraphicsFrames) {
  RunProfilePlan plan = profilePlan("express", 0);
  const std::string line = workScaleLine(applyWorkScale(plan, 1e-4));
  EXPECT_NE(line.find(", graphics_verify_frames_count 8 -> 4, "), std::string::npos) << line;
  EXPECT_EQ(makeTestConfig(plan).graphics_verify_frames_count, 4);
  RunProfilePlan real = profilePlan("express", 0);
  EXPECT_TRUE(applyWorkScale(real, 1.0).knobs.empty());
  EXPECT_EQ(makeTestConfig(real).graphics_verify_frames_count, 8);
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

// The soak window's rows reach the run through the plan's scale, are listed when the plan runs a
// soak, and leave a real card's values as they stand.
TEST(WorkScale, TheSoakWindowsRowsFollowThePlansScale) {
  RunProfilePlan plan = profilePlan("diagnostic", 0);
  const WorkScaling scaling = applyWorkScale(plan, 1e-4);
  EXPECT_DOUBLE_EQ(plan.work_scale, 1e-4);
  EXPECT_DOUBLE_EQ(makeTestConfig(plan).work_scale, 1e-4);
  std::vector<std::string> names;
  for (const ScaledRepetition& r : scaling.soak) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"adaptive_window_s", "power_window_s", "plateau_min_s",
                                             "plateau_window_s", "plateau_hold_s", "hot_tail_s",
                                             "hot_check_min_s_per_call", "hot_check_gap_s", "hot_codec_tail_s",
                                             "graphics_frame_side", "graphics_frames_per_s", "graphics_instances",
                                             "hot_leg_read_s"}));
  EXPECT_DOUBLE_EQ(scaling.soak[5].profile_value, 15.0);
  EXPECT_DOUBLE_EQ(scaling.soak[5].run_value, 15e-4);
  for (const ScaledRepetition& r : scaling.soak) EXPECT_FALSE(r.floor.empty()) << r.name;

  RunProfilePlan real = profilePlan("diagnostic", 0);
  EXPECT_TRUE(applyWorkScale(real, 1.0).soak.empty());
  EXPECT_DOUBLE_EQ(makeTestConfig(real).work_scale, 1.0);

  RunProfilePlan no_soak = profilePlan("diagnostic", 0);
  no_soak.soak_s_sum = 0;
  EXPECT_TRUE(applyWorkScale(no_soak, 1e-4).soak.empty());

  // The di/dt sweep's rows are listed when the plan runs the sweep.
  std::vector<std::string> pulse;
  for (const ScaledRepetition& r : scaling.pulse) pulse.push_back(r.name);
  EXPECT_EQ(pulse, (std::vector<std::string>{"didt_warm_up_s", "didt_candidate_s", "didt_rung_s"}));
  EXPECT_DOUBLE_EQ(scaling.pulse[0].run_value, 1.5e-4);
  for (const ScaledRepetition& r : scaling.pulse) EXPECT_FALSE(r.floor.empty()) << r.name;
  EXPECT_TRUE(applyWorkScale(real, 1.0).pulse.empty());
  RunProfilePlan no_pulse = profilePlan("diagnostic", 0);
  no_pulse.pulse_seconds = 0;
  EXPECT_TRUE(applyWorkScale(no_pulse, 1e-4).pulse.empty());
  EXPECT_FALSE(applyWorkScale(no_pulse, 1e-4).soak.empty());

  // The perf step's rows are listed when the plan runs it.
  std::vector<std::string> perf;
  for (const ScaledRepetition& r : scaling.perf) perf.push_back(r.name);
  EXPECT_EQ(perf, (std::vector<std::string>{"perf_clock_ramp_s", "perf_window_s", "perf_memory_warm_up_s",
                                            "perf_memory_pass_s"}));
  EXPECT_DOUBLE_EQ(scaling.perf[1].run_value, 0.12e-4);
  for (const ScaledRepetition& r : scaling.perf) EXPECT_FALSE(r.floor.empty()) << r.name;
  EXPECT_TRUE(applyWorkScale(real, 1.0).perf.empty());
  RunProfilePlan no_perf = profilePlan("diagnostic", 0);
  no_perf.perf = 0;
  EXPECT_TRUE(applyWorkScale(no_perf, 1e-4).perf.empty());

  // The copy checks' and the all-reduce's rows are listed when the plan runs one of them.
  std::vector<std::string> transfer;
  for (const ScaledRepetition& r : scaling.transfer) transfer.push_back(r.name);
  EXPECT_EQ(transfer, (std::vector<std::string>{"warmup_iters", "peer_warm_up_s", "peer_warm_up_cap_s",
                                                "bandwidth_window_s", "peer_sample_s"}));
  EXPECT_DOUBLE_EQ(scaling.transfer[1].run_value, 0.25e-4);
  for (const ScaledRepetition& r : scaling.transfer) EXPECT_FALSE(r.floor.empty()) << r.name;
  EXPECT_TRUE(applyWorkScale(real, 1.0).transfer.empty());
  RunProfilePlan no_transfer = profilePlan("diagnostic", 0);
  no_transfer.bandwidth = no_transfer.topology = no_transfer.nccl = 0;
  EXPECT_TRUE(applyWorkScale(no_transfer, 1e-4).transfer.empty());
  RunProfilePlan nccl_only = no_transfer;
  nccl_only.nccl = 1;
  EXPECT_EQ(applyWorkScale(nccl_only, 1e-4).transfer.size(), transferRepetitionTable().size());

  EXPECT_EQ(workScaleLine(soakWorkScaling(1e-4)),
            "simulated machine: repeated work scaled to 1/10000: the soak window's hot tail, exact-check waits, codec "
            "tail and graphics frames at the same scale, each at least its floor");
  EXPECT_TRUE(soakWorkScaling(1.0).soak.empty());
}

// The burnin command has no plan: the same table scales its configuration, its seconds as soak_s_sum.
TEST(WorkScale, AConfigurationWithoutAPlanIsScaledByTheSameTable) {
  TestConfig config;
  config.soak_seconds = 10;
  const WorkScaling scaling = applyWorkScale(config, 1e-4);
  EXPECT_EQ(config.soak_seconds, 8);
  EXPECT_EQ(config.selftest_iters, 64);
  EXPECT_EQ(config.heat_iters, 1);
  EXPECT_DOUBLE_EQ(config.work_scale, 1e-4);
  EXPECT_FALSE(scaling.soak.empty());
  ASSERT_FALSE(scaling.knobs.empty());
  EXPECT_EQ(scaling.knobs.front().knob, "soak_s_sum");

  TestConfig real;
  real.soak_seconds = 10;
  EXPECT_FALSE(applyWorkScale(real, 1.0).scaled());
  EXPECT_EQ(real.soak_seconds, 10);
  EXPECT_EQ(real.selftest_iters, 4096);
}

TEST(WorkScale, ARepetitionAtItsScaleAndFloor) {
  struct Case {
    const char* label;
    double value, scale, floor, run;
  } cases[] = {
      {"a real card's value", 15, 1.0, 3, 15},
      {"a scale that is no scale", 15, 0.0, 3, 15},
      {"scaled", 300, 0.1, 8, 30},
      {"a floor above the scaled value", 300, 1e-4, 8, 8},
      {"never above the value", 5, 1e-4, 8, 5},
      {"no floor", 0.2, 1e-4, 0, 0.2e-4},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(scaleRepetition(c.value, c.scale, c.floor), c.run) << c.label;
  EXPECT_DOUBLE_EQ(soakRepetition("hot_codec_tail_s").value, 5.0);
  EXPECT_DOUBLE_EQ(soakRepetition("no such row").value, 0.0);
}

TEST(WorkScale, TheScaleAsText) {
  EXPECT_EQ(workScaleText(1e-4), "1/10000");
  EXPECT_EQ(workScaleText(0.5), "1/2");
  EXPECT_EQ(workScaleText(0.3), "0.3");
  EXPECT_EQ(workScaleLine(WorkScaling{}), "");
  EXPECT_EQ(workScaleLine(WorkScaling{0.5, {}, {}, {}, {}, {}}), "simulated machine: repeated work scaled to 1/2 (no knob of this plan changed)");
}

}  // namespace
}  // namespace xk::work_scale_test
