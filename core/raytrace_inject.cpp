/*
 * Turns the shared injector grammar's index and mask into a ray number and a 32-bit XOR word.
 */
#include "core/raytrace_inject.h"

#include "core/inject_spec.h"

namespace xk {

RaytraceInject parseRaytraceInject(const char* value) {
  const InjectSpec spec = parseInjectSpec(value, kRaytraceInjectVariable, "ray", "0 or 100:ff");
  RaytraceInject out;
  out.ray = spec.index;
  out.mask = lowWordMask(spec, kRaytraceInjectVariable, value, "ray");
  return out;
}

}  // namespace xk
