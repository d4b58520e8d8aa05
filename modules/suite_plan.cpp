#include "modules/suite_plan.h"

#include <algorithm>
#include <optional>

#include "modules/custom_suite.h"
#include "modules/module_registry.h"
#include "modules/step_knobs.h"

namespace xk {

namespace {

// The knob's value under the profile, if the profile sets it.
std::optional<double> profileValue(const KnobProfiles& values, const std::string& profile) {
  if (profile == "endurance") return values.endurance;
  if (profile == "stress") return values.stress;
  if (profile == "express") return values.express;
  return values.diagnostic;
}

// The order in which the suite runs the steps, which journals, records and the desktop's rows
// follow; a step it does not name runs after them, in registry order.
constexpr StepId kSuiteOrder[] = {
    StepId::bandwidth, StepId::interconnect, StepId::nccl,       StepId::sm_check_cold, StepId::silicon,
    StepId::vram_cold, StepId::perf,         StepId::pulse,      StepId::burnin,        StepId::sm_check,
    StepId::vram,      StepId::sparse,       StepId::gfx_verify, StepId::raytrace,      StepId::gemm,
    StepId::codec,
};

}  // namespace

RunProfilePlan profilePlan(const std::string& profile, int soak_override_s) {
  RunProfilePlan plan;
  for (const KnobDescriptor& k : knobTable()) {
    if (const std::optional<double> value = profileValue(k.profiles, profile)) setKnobValue(plan, k, *value);
  }
  if (profile == "custom") loadCustomSuite(plan);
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
  std::vector<const StepSpec*> order;
  for (StepId id : kSuiteOrder) order.push_back(&stepSpec(id));
  for (const StepSpec* spec : stepSpecs()) {
    if (std::find(order.begin(), order.end(), spec) == order.end()) order.push_back(spec);
  }
  std::vector<SuiteStep> steps;
  for (const StepSpec* spec : order) {
    if (spec->planned == nullptr || !spec->planned(p)) continue;
    steps.push_back(suiteStep(spec->id, spec->seconds != nullptr ? spec->seconds(p) : 0));
  }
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
