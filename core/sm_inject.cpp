/*
 * Reads the per-SM check's two injector variables through one shared grammar, each giving an SM
 * index and a mask.
 */
#include "core/sm_inject.h"

#include <cstdlib>

namespace xk {

InjectSpec parseSmCheckInject(const char* value) {
  return parseInjectSpec(value, kSmCheckInjectVariable, "SM", "5 or 5:ff00");
}

InjectSpec parseSmCheckInjectFp(const char* value) {
  InjectSpec spec = parseInjectSpec(value, kSmCheckInjectFpVariable, "SM", "5 or 5:800000");
  // The grammar's mask is 64 bits wide; the integer injector keeps it whole, while this one is cut
  // to the low word.
  spec.mask = lowWordMask(spec, kSmCheckInjectFpVariable, value, "SM");
  return spec;
}

SmCheckInjects smCheckInjectsFromEnvironment() {
  return SmCheckInjects{parseSmCheckInject(std::getenv(kSmCheckInjectVariable)),
                        parseSmCheckInjectFp(std::getenv(kSmCheckInjectFpVariable))};
}

}  // namespace xk
