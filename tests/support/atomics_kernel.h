// A test kernel written once for both sides that uses every atomic of the thread type on 32- and
// 64-bit words: thread i of the grid adds, ors, takes the minimum and maximum of a value derived
// from i, and the thread that wins a compare-and-swap race writes its index.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

struct AtomicsOut {
  uint32_t sum32;
  int32_t min32;
  uint64_t sum64;
  uint64_t or64;
  int64_t min64;
  int64_t max64;
  uint32_t max32;
  uint32_t cas_winner;  // starts at all ones; the first thread to swap writes its index
  uint64_t exch64;      // the last value exchanged in; every thread writes one
  float fsum;
};

struct AtomicsArgs {
  AtomicsOut* out;
};

// The value thread i contributes: spread over both signs and past 32 bits.
XK_HD inline int64_t atomicsValue(uint64_t i) { return static_cast<int64_t>((i * 0x9E3779B97F4A7C15ull) >> 20) - (int64_t{1} << 42); }

template <class Thread>
XK_HD void atomicsBody(Thread& t, const AtomicsArgs& a) {
  const uint64_t i = t.globalX();
  const int64_t v = atomicsValue(i);
  AtomicsOut* o = a.out;
  t.atomicAdd(&o->sum32, static_cast<uint32_t>(v));
  t.atomicMin(&o->min32, static_cast<int32_t>(v >> 16));
  t.atomicMax(&o->max32, static_cast<uint32_t>(v));
  t.atomicAdd(&o->sum64, static_cast<uint64_t>(v));
  t.atomicOr(&o->or64, uint64_t{1} << (i % 64));
  t.atomicMin(&o->min64, v);
  t.atomicMax(&o->max64, v);
  t.atomicCas(&o->cas_winner, 0xFFFFFFFFu, static_cast<uint32_t>(i));
  t.atomicExch(&o->exch64, static_cast<uint64_t>(i) + 1);
  t.atomicAdd(&o->fsum, 0.5f);
}

extern const KernelInfo kAtomicsKernel;

}  // namespace xk::test
