// The rounding chain of the per-SM check: y <- fma(y, y - 1, -1.145) from y = 0.6, a sequence that
// wanders chaotically inside [-1.2, 1.6], so one wrong rounding anywhere changes its last word.
// The card's kernel and the host's reference run this one code; the host's answer is a reference
// only where its fmaf rounds once (see hostFmaIsFused).
#pragma once

#include <cmath>
#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

inline constexpr uint32_t kRoundChainStartBits = 0x3F19999Au;   // 0.6f
inline constexpr uint32_t kRoundChainAddendBits = 0xBF928F5Cu;  // -1.145f

// The bits of y after `iterations` steps (none below 1: the start value), with y's bits XORed
// with `mask` right after the step numbered `flip_step` (counting from 0; -1 flips nothing).
// y - 1 is a rounded subtraction of its own; the fma rounds once.
XK_HD inline uint32_t roundChainRun(int32_t iterations, int32_t flip_step, uint32_t mask) {
  float y = bitsFloat(kRoundChainStartBits);
  const float addend = bitsFloat(kRoundChainAddendBits);
  for (int32_t k = 0; k < iterations; ++k) {
    const float less_one = y - 1.0f;
    y = fmaf(y, less_one, addend);
    if (k == flip_step) y = bitsFloat(floatBits(y) ^ mask);
  }
  return floatBits(y);
}

}  // namespace xk
