/*
 * Hands the shared injector parser this check's variable name and unit.
 */
#include "core/codec_inject.h"

namespace xk {

InjectSpec parseCodecInject(const char* value) {
  return parseInjectSpec(value, kCodecInjectVariable, "byte", "0 or 100000");
}

}  // namespace xk
