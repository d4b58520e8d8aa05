/*
 * Parses a block index and a mask, keeps the low 32 bits, and swaps a zero word for 0x1 so the XOR
 * has a bit to flip.
 */
#include "core/sparse_inject.h"

#include <cstdio>

#include "core/inject_spec.h"

namespace xk {

SparseInject parseSparseInject(const char* value) {
  const InjectSpec spec = parseInjectSpec(value, kSparseInjectVariable, "block", "0 or 100:ff00");
  SparseInject out;
  out.block = spec.index;
  const uint32_t low = static_cast<uint32_t>(spec.mask);
  // A mask of 0x100000000 leaves low at 0 and warns; a disarmed injector takes the default
  // silently.
  if (spec.index >= 0 && low == 0) {
    std::fprintf(stderr,
                 "%s=%s has no mask bit in the 32-bit word -- using the default (0x1) at %s %lld. Such a mask would "
                 "arm the marker and corrupt nothing.\n",
                 kSparseInjectVariable, value ? value : "(null)", "block", static_cast<long long>(spec.index));
  }
  out.mask = low == 0 ? 0x1u : low;
  return out;
}

}  // namespace xk
