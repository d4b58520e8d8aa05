// The work scale of a simulated machine applied to a run's plan (core/work_scale.h): the knobs of
// repeated work, those whose descriptor row gives a floor, scaled once where the plan becomes the
// run's configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_profile_plan.h"
#include "core/test_config.h"
#include "core/work_scale.h"

namespace xk {

// A knob that sets how much repeated work a step does, with the least value a scaled run keeps.
struct WorkScaleRow {
  const char* knob;  // a name of the knob table (an int32 knob)
  int32_t floor;
};

// Every knob the work scale touches: first those a run record has always listed, in that order
// (its "work_scale"."knobs" keep it), then the others by name.
const std::vector<WorkScaleRow>& workScaleTable();

// Scales every knob of the table in the plan: value x scale, rounded, never below the row's
// floor and never above the value asked for; a value of 0 or less (off) stays. A scale that is not
// above 0 and at most 1 counts as 1. The plan keeps the scale for the soak window's rows, which the
// answer lists when the plan runs a soak. Applied once, where the plan becomes the run's
// configuration.
WorkScaling applyWorkScale(RunProfilePlan& plan, double scale);

// The same for a configuration made without a plan (the burnin command): every knob of the table
// with a TestConfig field, the burn-in seconds as its soak_seconds, and the scale for the soak.
WorkScaling applyWorkScale(TestConfig& config, double scale);

}  // namespace xk
