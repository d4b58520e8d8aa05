// The self-test injector of the ray-query check: `XK_RAYTRACE_INJECT` names a ray whose hit
// primitive is XOR'd with a 32-bit mask after the last trace and before the comparison.
#pragma once

#include <cstdint>

namespace xk {

inline constexpr const char* kRaytraceInjectVariable = "XK_RAYTRACE_INJECT";

struct RaytraceInject {
  int64_t ray = -1;     // negative: disarmed
  uint32_t mask = 0x1;  // never 0
};

// The injector grammar with the unit "ray"; a mask with no bit in the low 32 bits becomes 0x1, with
// a warning on standard error when the injector is armed.
RaytraceInject parseRaytraceInject(const char* value);

}  // namespace xk
