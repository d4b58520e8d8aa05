#include "modules/suite_plan.h"

#include "core/custom_suite.h"
#include "core/knob_table.h"
#include "modules/module_registry.h"

namespace xk {

namespace {

void applyDiagnostic(RunProfilePlan& p) {
  p.soak_s_sum = 540;
  p.gemm_iters = 60;
  p.gemm_exact_c4_inputs = 12;
  p.raytrace_iters = 100;
  p.samples = 11;
  p.inner_iters = 48;
  p.vram_soak_s = 30;
  p.graphics_verify_frames_count = 256;
  p.pulse_seconds = 40;
  p.memory_window_s = 120;
}

void applyStress(RunProfilePlan& p) {
  p.bandwidth = p.perf = p.cold = p.silicon = p.jpeg = p.raytrace = p.topology = p.sparsity = p.nccl = p.gfx_verify = 0;
  p.soak_s_sum = 600;
  p.gemm_iters = 10;
  p.vram_soak_s = 15;
  p.memory_window_s = 60;
  p.adaptive_plateau = 1;
}

void applyEndurance(RunProfilePlan& p) {
  p.soak_s_sum = 2700;
  p.gemm_iters = 200;
  p.gemm_exact_c4_inputs = 24;
  p.raytrace_iters = 300;
  p.samples = 15;
  p.inner_iters = 64;
  p.p2p_time_budget_s = 1800.0;
  p.vram_soak_s = 60;
  p.graphics_verify_frames_count = 1024;
  p.pulse_seconds = 60;
  p.memory_window_s = 600;
  p.soak_holds_budget = 1;
}

void applyExpress(RunProfilePlan& p) {
  p.soak_s_sum = 8;
  p.gemm_iters = 3;
  p.gemm_exact_c4_inputs = 1;
  p.raytrace_iters = 30;
  p.vram_fraction = 0.6;
  p.run_gfx = 0;
}

}  // namespace

RunProfilePlan profilePlan(const std::string& profile, int soak_override_s) {
  RunProfilePlan plan;
  if (profile == "endurance") {
    applyEndurance(plan);
  } else if (profile == "stress") {
    applyStress(plan);
  } else if (profile == "express") {
    applyExpress(plan);
  } else {
    applyDiagnostic(plan);
  }
  if (profile == "custom") {
    plan.adaptive_plateau = 0;
    loadCustomSuite(plan);
  }
  plan.soak_profile_s = plan.soak_s_sum;
  if (soak_override_s > 0) plan.soak_s_sum = soak_override_s;
  return plan;
}

SuiteStep suiteStep(StepId id, int32_t seconds) {
  const StepSpec& spec = stepSpec(id);
  SuiteStep step;
  step.name = spec.name;
  step.needs_two_gpus = spec.needs_two_gpus;
  step.own_device_selection = spec.own_device_selection;
  step.needs_compute_runtime = spec.needs_compute_runtime;
  step.timed = spec.timed;
  step.seconds = spec.timed ? seconds : 0;
  step.stage_kind = spec.stage;
  return step;
}

std::vector<SuiteStep> suiteModulesFor(const RunProfilePlan& p) {
  std::vector<SuiteStep> steps;
  auto add = [&steps](bool present, StepId id, int32_t seconds = 0) {
    if (present) steps.push_back(suiteStep(id, seconds));
  };
  add(p.bandwidth, StepId::bandwidth);
  add(p.topology, StepId::interconnect);
  add(p.nccl, StepId::nccl);
  add(p.selftest && p.cold, StepId::sm_check_cold);
  add(p.silicon, StepId::silicon);
  add(p.vram && p.cold, StepId::vram_cold);
  add(p.perf, StepId::perf);
  add(p.pulse_seconds > 0, StepId::pulse, p.pulse_seconds);
  add(p.soak_s_sum > 0, StepId::burnin, p.soak_s_sum);
  add(p.selftest, StepId::sm_check);
  add(p.vram, StepId::vram);
  add(p.sparsity, StepId::sparse);
  add(p.gfx_verify, StepId::gfx_verify);
  add(p.raytrace, StepId::raytrace);
  add(p.compute, StepId::gemm);
  add(p.jpeg, StepId::codec);
  return steps;
}

std::vector<SuiteStep> availableSteps(const std::vector<SuiteStep>& steps, const StepModuleFactory& factory,
                                      std::size_t card_count) {
  std::vector<SuiteStep> kept;
  for (const SuiteStep& step : steps) {
    if (step.needs_two_gpus && card_count < 2) continue;
    if (!factory || factory(step.name) == nullptr) continue;
    kept.push_back(step);
  }
  return kept;
}

TestConfig makeTestConfig(const RunProfilePlan& plan) {
  TestConfig config;
  copyKnobsToConfig(plan, config);
  config.buffer_bytes = 536870912;
  config.load_gfx = plan.run_gfx != 0;
  config.work_scale = plan.work_scale;
  return config;
}

std::size_t nextUsableGpu(const std::vector<GpuContext>& cards, const std::vector<uint8_t>& excluded) {
  for (std::size_t i = 0; i < cards.size(); ++i) {
    bool is_excluded = i < excluded.size() && excluded[i] != 0;
    if (cards[i].runtime_index != kRuntimeIndexUnusable && !is_excluded) return i;
  }
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (cards[i].runtime_index != kRuntimeIndexUnusable) return i;
  }
  return 0;
}

}  // namespace xk
