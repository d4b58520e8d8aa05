// The knobs that steps of several families read, one row each; each step names them in its
// descriptor's knobs.
#pragma once

#include "core/knob_descriptor.h"

namespace xk {

// The cold passes before any load ("sm-check-cold", "vram-cold").
inline constexpr KnobDescriptor kColdKnob{.name = "cold", .type = KnobType::flag, .plan_flag = &RunProfilePlan::cold,
    .profiles = {.stress = 0}};
// The timed samples of the copy checks and the all-reduce, and the copies in each.
inline constexpr KnobDescriptor kSamplesKnob{.name = "samples", .type = KnobType::int32,
    .plan_int = &RunProfilePlan::samples, .config_int = &TestConfig::samples,
    .profiles = {.diagnostic = 11, .endurance = 15}, .work_floor = 3};
inline constexpr KnobDescriptor kInnerItersKnob{.name = "inner_iters", .type = KnobType::int32,
    .plan_int = &RunProfilePlan::inner_iters, .config_int = &TestConfig::inner_iters,
    .profiles = {.diagnostic = 48, .endurance = 64}, .work_floor = 4};

}  // namespace xk
