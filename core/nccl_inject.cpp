#include "core/nccl_inject.h"

#include <cstdio>

#include "core/inject_spec.h"

namespace xk {

NcclInject parseNcclInject(const char* value) {
  const InjectSpec spec = parseInjectSpec(value, kNcclInjectVariable, "element", "0 or 1000:ff");
  NcclInject inject;
  inject.element = spec.index;
  inject.mask = static_cast<uint32_t>(spec.mask);
  if (inject.mask == 0) {
    if (spec.index >= 0) {
      std::fprintf(stderr,
                   "%s=%s has no mask bit in the 32-bit word -- using the default (0x1) at %s %lld. Such a mask "
                   "would arm the marker and corrupt nothing.\n",
                   kNcclInjectVariable, value ? value : "(null)", "element", static_cast<long long>(spec.index));
    }
    inject.mask = 1;
  }
  return inject;
}

}  // namespace xk
