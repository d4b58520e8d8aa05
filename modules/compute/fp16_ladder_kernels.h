// The kernels of the FP16 ladder's steps on the card, written once for the card and the simulated
// card.
//
// fp16LadderFfma recomputes listed words of an FP16 product on the FP32 units: one thread per
// word j, the dot product of row rows[j] of A with row cols[j] of Bt as a chain of single-precision
// fused multiply-adds in ascending k, from the accumulator word c0[row * n + column] when c0 is
// given, else from +0. Launch: grid ((count + 127) / 128), block 128.
//
// fp16LadderSmMma is the exact FP16 check's tensor-unit product (A row-major, Bt = B transposed,
// FP16 pairs packed in 32-bit words, C row-major FP32, from C0 when given) in which each warp also
// writes the SM it ran on into tile_sm[tile], tile = (row / 16) * (n / 8) + column / 8. Launch:
// grid ((n / 8 + 3) / 4, n / 16), block 128, four warps and four tiles per block. The layout
// (p, q) shifts the tiles a block computes by p tile rows and q tile columns (wrapping around), so
// layout (1, 4) gives each tile of layout (0, 0) to another block, and with it another SM.
#pragma once

#include <cmath>
#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/common/narrowing.h"

namespace xk {

struct Fp16LadderFfmaArgs {
  const uint16_t* a;
  const uint16_t* bt;
  const float* c0;  // null: start from +0
  const uint32_t* rows;
  const uint32_t* cols;
  int count;
  int n;
  float* out;
};

struct Fp16LadderSmMmaArgs {
  const uint32_t* a;
  const uint32_t* bt;
  const float* c0;  // null: start from +0
  float* c;
  uint32_t* tile_sm;
  int n;
  int p;
  int q;
};

// The FP16 word's value as an FP32 word (exact: every FP16 value is an FP32 value; a NaN keeps its
// payload).
XK_HD inline float halfBitsToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t f = h & 0x3FFu;
  uint32_t bits = 0;
  if (e == 0x1Fu) {
    bits = sign | 0x7F800000u | (f << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112u) << 23) | (f << 13);
  } else if (f == 0) {
    bits = sign;
  } else {
    uint32_t e32 = 113;  // the exponent of 2^-14, the subnormals' scale, before normalising
    while ((f & 0x400u) == 0) {
      f <<= 1;
      --e32;
    }
    bits = sign | (e32 << 23) | ((f & 0x3FFu) << 13);
  }
  return bitsFloat(bits);
}

template <class Thread>
XK_HD void fp16LadderFfmaBody(Thread& t, const Fp16LadderFfmaArgs& g) {
  const uint64_t j = t.globalX();
  if (j >= static_cast<uint64_t>(g.count)) return;
  const size_t n = static_cast<size_t>(g.n);
  const size_t row = g.rows[j], column = g.cols[j];
  float acc = g.c0 != nullptr ? g.c0[row * n + column] : 0.0f;
  for (size_t k = 0; k < n; ++k) acc = fmaf(halfBitsToFloat(g.a[row * n + k]), halfBitsToFloat(g.bt[column * n + k]), acc);
  g.out[j] = acc;
}

template <class Thread>
XK_HD void fp16LadderSmMmaBody(Thread& t, const Fp16LadderSmMmaArgs& g) {
  const size_t n = static_cast<size_t>(g.n);
  const size_t tiles_x = n / 8, tiles_y = n / 16;
  const size_t logical = size_t{t.blockIdx.x} * 4 + (t.threadIdx.x >> 5);
  if (logical >= tiles_x || size_t{t.blockIdx.y} >= tiles_y) return;  // the whole warp leaves together
  const size_t tx = (logical + static_cast<size_t>(g.q)) % tiles_x;
  const size_t ty = (size_t{t.blockIdx.y} + static_cast<size_t>(g.p)) % tiles_y;
  fp16MmaTileAt(t, g.a, g.bt, g.c0, g.c, n, ty * 16, tx * 8);
  if ((t.threadIdx.x & 31u) == 0) g.tile_sm[ty * tiles_x + tx] = t.smid();
}

extern const KernelInfo kFp16LadderFfma;
extern const KernelInfo kFp16LadderSmMma;

}  // namespace xk
