// The work scale of a simulated machine applied to a run's plan. A card emulated lane by lane on
// the host does in minutes what a real card does in a second, so a simulated machine runs a share
// of each profile's repeated work: iteration counts and durations. Sizes that decide what a check
// covers (matrix orders, the VRAM claim, message and buffer sizes, the exact checks' plans) keep
// their values: a scaled step runs every precision, comparison and verdict path at least once, on
// the same data, only fewer times or for less time. A real card's scale is always 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/run_profile_plan.h"

namespace xk {

// A knob that sets how much repeated work a step does, with the least value a scaled run keeps.
struct WorkScaleRow {
  const char* knob;  // a name of the knob table (an int32 knob)
  int32_t floor;
};

// Every knob the work scale touches, in knob-table order.
const std::vector<WorkScaleRow>& workScaleTable();

struct ScaledKnob {
  std::string knob;
  int32_t profile_value = 0;  // what the profile (or the recipe, or --soak) asked for
  int32_t run_value = 0;      // what the run does
};

// What the scale did to a plan: the scale and the knobs whose values changed.
struct WorkScaling {
  double scale = 1.0;
  std::vector<ScaledKnob> knobs;

  bool scaled() const { return scale < 1.0; }
};

// Scales every knob of the table in the plan: value x scale, rounded, never below the row's
// floor and never above the value asked for; a value of 0 or less (off) stays. A scale that is not
// above 0 and at most 1 counts as 1. Applied once, where the plan becomes the run's configuration.
WorkScaling applyWorkScale(RunProfilePlan& plan, double scale);

// "simulated machine: repeated work scaled to 1/10000 (sparsity_iters 300000 -> 30, ...)"; empty
// when the scale is 1.
std::string workScaleLine(const WorkScaling& scaling);

// "1/10000" for a scale whose inverse is a whole number, else the scale itself ("0.3").
std::string workScaleText(double scale);

}  // namespace xk
