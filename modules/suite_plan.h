// A profile name becomes a plan (switches and knob values), the plan an ordered list of steps and
// the run's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/run_profile_plan.h"
#include "core/step_spec.h"
#include "core/test_config.h"
#include "core/test_module.h"

namespace xk {

struct SuiteStep {
  std::string name;                    // the step name, also the module's name in the registry
  bool needs_two_gpus = false;
  bool own_device_selection = false;   // the module picks its card from the TestConfig and gets no contexts
  bool needs_compute_runtime = false;  // its Vulkan path still enters the compute runtime
  bool timed = false;                  // `seconds` is the planned duration
  int32_t seconds = 0;
  StageKind stage_kind = StageKind::performance;
};

// The plan of a profile: "stress", "endurance" and "express" have their own values, every other
// name (case-sensitive; "diagnostic", "custom") the diagnostic ones; "custom" then takes the saved
// recipe. A soak override above 0 replaces the burn-in seconds (the profile's own stay in
// soak_profile_s).
RunProfilePlan profilePlan(const std::string& profile, int soak_override_s);

// The plan entry of a registered step: its descriptor's flags and stage, and for a timed step the
// seconds given.
SuiteStep suiteStep(StepId id, int32_t seconds = 0);

// The steps the plan switches on, in run order.
std::vector<SuiteStep> suiteModulesFor(const RunProfilePlan& plan);

// The steps that can run here: those needing two cards only with at least two, and only those the
// factory has a module for.
std::vector<SuiteStep> availableSteps(const std::vector<SuiteStep>& steps, const StepModuleFactory& factory,
                                      std::size_t card_count);

// The default configuration with the plan's knobs, a 512 MiB transfer buffer and the graphics load
// switch.
TestConfig makeTestConfig(const RunProfilePlan& plan);

// The position of the card that steps choosing their own device are pointed at: the first the
// runtime can use and that is not excluded (a missing flag means not excluded), else the first the
// runtime can use, else 0.
std::size_t nextUsableGpu(const std::vector<GpuContext>& cards, const std::vector<uint8_t>& excluded);

}  // namespace xk
