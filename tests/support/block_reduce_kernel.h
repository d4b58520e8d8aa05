// A test kernel written once for both sides: each block of 256 threads sums its slice of `in`
// by a tree in shared memory (float, in a fixed order of additions) into `block_sums[block]`,
// and every thread whose input is not zero counts itself in `nonzero` with a 64-bit atomic.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

inline constexpr uint32_t kBlockReduceThreads = 256;

struct BlockReduceArgs {
  const float* in;
  float* block_sums;   // one per block
  uint64_t* nonzero;   // inputs that are not zero, over the whole grid
  uint32_t n;
};

struct BlockReduceShared {
  float partial[kBlockReduceThreads];
};

template <class Thread>
XK_HD void blockReduceBody(Thread& t, const BlockReduceArgs& a) {
  BlockReduceShared& s = *t.template shared<BlockReduceShared>();
  const uint32_t tid = t.threadIdx.x;
  const uint64_t i = t.globalX();
  const float v = i < a.n ? a.in[i] : 0.0f;
  s.partial[tid] = v;
  t.sync();
  for (uint32_t half = kBlockReduceThreads / 2; half > 0; half /= 2) {
    if (tid < half) s.partial[tid] = s.partial[tid] + s.partial[tid + half];
    t.sync();
  }
  if (v != 0.0f) t.atomicAdd(a.nonzero, uint64_t{1});
  if (tid == 0) a.block_sums[t.blockIdx.x] = s.partial[0];
}

extern const KernelInfo kBlockReduceKernel;

}  // namespace xk::test
