// The self-test injector of the all-reduce check: `XK_NCCL_INJECT` names one element of card 0's
// answer and input to corrupt after the first all-reduce, before its comparison.
#pragma once

#include <cstdint>

namespace xk {

inline constexpr const char* kNcclInjectVariable = "XK_NCCL_INJECT";

struct NcclInject {
  int64_t element = -1;  // negative = disarmed
  uint32_t mask = 0x1;   // never 0

  bool armed() const { return element >= 0; }
};

// Parses a value of `XK_NCCL_INJECT` (null or empty: disarmed, silently) by the injector grammar;
// a mask with no bit in the 32-bit word falls back to 0x1 with a warning on standard error.
NcclInject parseNcclInject(const char* value);

}  // namespace xk
