// A test kernel written once for both sides: C = A·B (+ C0) for n x n s8 matrices (n a multiple
// of 32) on the integer tensor instruction m16n8k32, one warp per 16 x 8 tile of C. A is
// row-major, B is given transposed (bt[j·n + k] = B[k][j]) so that both fragments are read as
// 4-byte runs. A second registration packs A's fragment wrongly on purpose (two registers
// swapped), for the test that the simulated card catches a packing fault.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

inline constexpr uint32_t kImmaThreads = 128;

struct ImmaGemmArgs {
  const int8_t* a;
  const int8_t* bt;
  const int32_t* c0;  // n x n accumulator to start from; null for zero
  int32_t* c;
  uint32_t n;
  bool satfinite;
};

template <class Thread, bool kWrongPacking>
XK_HD void immaGemmTile(Thread& t, const ImmaGemmArgs& x) {
  const uint64_t warp = (t.blockRank() * t.blockDim.x + t.threadRank()) / 32;
  const uint32_t lane = t.threadRank() % 32;
  const uint32_t tiles_n = x.n / 8;
  if (warp >= uint64_t{x.n / 16} * tiles_n) return;  // the whole warp leaves together
  const uint32_t tm = static_cast<uint32_t>(warp / tiles_n), tn = static_cast<uint32_t>(warp % tiles_n);
  const uint32_t g = lane >> 2, q = lane & 3;
  int32_t acc[4];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t row = tm * 16 + g + (i >= 2 ? 8 : 0), col = tn * 8 + q * 2 + (i & 1);
    acc[i] = x.c0 ? x.c0[row * x.n + col] : 0;
  }
  for (uint32_t k0 = 0; k0 < x.n; k0 += 32) {
    // A: register r holds row g (r even) or g + 8 (r odd), columns 4q.. of the first (r < 2) or
    // second 16 of the step. B: register r holds rows 4q + 16r .. of column g.
    uint32_t a[4], b[2];
    for (uint32_t r = 0; r < 4; ++r) {
      const uint32_t row = tm * 16 + g + (r & 1) * 8, col = k0 + (r >> 1) * 16 + q * 4;
      a[r] = *reinterpret_cast<const uint32_t*>(x.a + row * x.n + col);
    }
    if (kWrongPacking) {
      const uint32_t swap = a[1];
      a[1] = a[2];
      a[2] = swap;
    }
    for (uint32_t r = 0; r < 2; ++r) {
      b[r] = *reinterpret_cast<const uint32_t*>(x.bt + (tn * 8 + g) * x.n + k0 + r * 16 + q * 4);
    }
    t.mma_m16n8k32_s8(acc, a, b, acc, x.satfinite);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t row = tm * 16 + g + (i >= 2 ? 8 : 0), col = tn * 8 + q * 2 + (i & 1);
    x.c[row * x.n + col] = acc[i];
  }
}

template <class Thread>
XK_HD void immaGemmBody(Thread& t, const ImmaGemmArgs& x) {
  immaGemmTile<Thread, false>(t, x);
}
template <class Thread>
XK_HD void immaGemmWrongPackingBody(Thread& t, const ImmaGemmArgs& x) {
  immaGemmTile<Thread, true>(t, x);
}

extern const KernelInfo kImmaGemmKernel;
extern const KernelInfo kImmaGemmWrongPackingKernel;

}  // namespace xk::test
