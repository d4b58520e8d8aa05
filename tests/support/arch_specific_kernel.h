// A test kernel of an architecture-specific source (arch_specific_kernel_sm90a.cu): its device
// code is built for sm_90a alone, so only a 9.0 card has an image of it. Thread i writes
// seed ^ i to out[i].
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

struct Sm90aFillArgs {
  uint32_t* out;
  uint32_t n;
  uint32_t seed;
};

template <class Thread>
XK_HD void sm90aFillBody(Thread& t, const Sm90aFillArgs& a) {
  const uint64_t i = t.globalX();
  if (i < a.n) a.out[i] = a.seed ^ static_cast<uint32_t>(i);
}

extern const KernelInfo kSm90aFillKernel;

}  // namespace xk::test
