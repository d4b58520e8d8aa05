// The self-test injector of the sparse tensor check: `XK_SPARSE_INJECT` names a thread block whose
// lane 0 XORs its first accumulator word with a 32-bit mask.
#pragma once

#include <cstdint>

namespace xk {

inline constexpr const char* kSparseInjectVariable = "XK_SPARSE_INJECT";

struct SparseInject {
  int64_t block = -1;  // negative: disarmed
  uint32_t mask = 0x1;  // never 0
};

// The injector grammar with the unit "block". A mask with no bit in the low 32 bits is replaced by
// 0x1, with a warning on standard error when the injector is armed.
SparseInject parseSparseInject(const char* value);

}  // namespace xk
