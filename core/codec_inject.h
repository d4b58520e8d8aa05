// The self-test injector of the codec check: `XK_CODEC_INJECT` names a byte of the decoded image
// from which on every byte has its top bit flipped before the comparison.
#pragma once

#include "core/inject_spec.h"

namespace xk {

inline constexpr const char* kCodecInjectVariable = "XK_CODEC_INJECT";

// The injector grammar with the unit "byte"; the mask is not used by the check.
InjectSpec parseCodecInject(const char* value);

}  // namespace xk
