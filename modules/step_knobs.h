// The knob table: every knob the registered steps' descriptors name, once each. The saved custom
// recipe, the profiles' plans and the work scale are read from it.
#pragma once

#include <vector>

#include "core/knob_descriptor.h"
#include "core/step_spec.h"

namespace xk {

// The knobs of the registered steps, sorted by name.
const std::vector<KnobDescriptor>& knobTable();

// The knobs the given steps name, once each (the first step's row of a knob two steps name),
// sorted by name.
std::vector<KnobDescriptor> knobTableOf(const std::vector<const StepSpec*>& steps);

// Copies every knob that has a TestConfig field or is held by name from the plan into the
// configuration; nothing else of the configuration changes.
void copyKnobsToConfig(const RunProfilePlan& plan, TestConfig& config);

}  // namespace xk
