// The self-test injectors of the per-SM check: `XK_SMCHECK_INJECT` names an SM whose blocks XOR
// their integer answer with a 64-bit mask, `XK_SMCHECK_INJECT_FP` an SM whose blocks XOR the state
// of the rounding chain with a 32-bit mask at its middle step.
#pragma once

#include <cstdint>

#include "core/inject_spec.h"

namespace xk {

inline constexpr const char* kSmCheckInjectVariable = "XK_SMCHECK_INJECT";
inline constexpr const char* kSmCheckInjectFpVariable = "XK_SMCHECK_INJECT_FP";

struct SmCheckInjects {
  InjectSpec integer;  // index = SM, mask = 64-bit XOR
  InjectSpec fp;       // index = SM, mask = its low 32 bits, never 0
};

// One value of each variable (null or empty: disarmed, silently). A malformed value is disarmed
// with the injector grammar's warning; an `_FP` mask with no bit in its low 32 bits becomes 0x1,
// with a warning.
InjectSpec parseSmCheckInject(const char* value);
InjectSpec parseSmCheckInjectFp(const char* value);

// Both variables as the process sees them now.
SmCheckInjects smCheckInjectsFromEnvironment();

}  // namespace xk
