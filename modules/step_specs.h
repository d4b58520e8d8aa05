// The descriptor of each registered step, defined in its check's folder
// (modules/<family>/*_step.cpp); the registry lists them (modules/module_registry.cpp).
#pragma once

#include "core/step_spec.h"

namespace xk {

#define XK_STEP(id, descriptor) const StepSpec& descriptor();
#include "step_list.inc"
#undef XK_STEP

}  // namespace xk
