// The NVIDIA GEMM backend's kernels, written once for the card and the simulated card.
//
// Matrices are n x n and column-major (element (i, j) at i + j*n); every kernel computes
// C = A * B. The matrix kernels give each warp one rows x 8 tile of C, four warps per block, and
// walk k in the step of their instruction; each lane loads its own fragment elements straight from
// the documented fragment layouts (groupID = lane / 4 picks rows of A and columns of B,
// lane % 4 picks the k positions). The integer kernels take one signed value per byte (INT4: -8 .. 7)
// and accumulate exactly in 32 bits; the others accumulate in FP32.
#pragma once

#include <cmath>
#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"
#include "modules/common/narrowing.h"

namespace xk {

// The operands a and b and the product c of one n x n matrix kernel. The matrix instructions take
// their operands already converted to the instruction's format (FP16, BF16 and FP8 by their bits,
// TF32 as floats).
template <typename In, typename Out>
struct GemmArgs {
  const In* a;
  const In* b;
  Out* c;
  int n;
};
using FmaGemmFp32Args = GemmArgs<float, float>;
using FmaGemmFp64Args = GemmArgs<double, double>;
using IntGemmArgs = GemmArgs<int8_t, int32_t>;
using Tf32GemmArgs = GemmArgs<float, float>;
using Half16GemmArgs = GemmArgs<uint16_t, float>;
using Fp8GemmArgs = GemmArgs<uint8_t, float>;

template <typename D>
struct ConvertArgs {
  const float* src;
  D* dst;
  unsigned long long count;
};
using ConvertToFloatArgs = ConvertArgs<float>;
using ConvertTo16Args = ConvertArgs<uint16_t>;
using ConvertTo8Args = ConvertArgs<uint8_t>;

// ---- fma chains: one thread per element, 16 x 16 blocks --------------------------------------------
// The simulated card runs tiles of a block's threads at once (the lane form): a row's sixteen read
// A's elements side by side and share B's, and the rows of a tile share A's. Both bodies are left
// out of the sanitized build's checks (XK_HOST_UNCHECKED): a thread leaves unless its i and j are
// below n, and every k is below n, so each read is inside A's or B's n x n elements and the one
// write inside C's.

template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void fmaGemmFp32Body(Thread& t, const FmaGemmFp32Args& g) {
  if (g.n <= 0) return;
  const size_t n = static_cast<size_t>(g.n);
  const auto i = t.blockIdx.x * 16u + t.threadIdx.x;
  const auto j = t.blockIdx.y * 16u + t.threadIdx.y;
  if (t.exitIf(i >= n || j >= n)) return;
  LaneValue<Thread, float> acc = 0.0f;
  for (size_t k = 0; k < n; ++k) acc = fmaf(t.load(g.a, i + k * n), t.load(g.b, k + j * n), acc);
  t.store(g.c, i + j * n, acc);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void fmaGemmFp64Body(Thread& t, const FmaGemmFp64Args& g) {
  if (g.n <= 0) return;
  const size_t n = static_cast<size_t>(g.n);
  const auto i = t.blockIdx.x * 16u + t.threadIdx.x;
  const auto j = t.blockIdx.y * 16u + t.threadIdx.y;
  if (t.exitIf(i >= n || j >= n)) return;
  LaneValue<Thread, double> acc = 0.0;
  for (size_t k = 0; k < n; ++k) acc = fma(t.load(g.a, i + k * n), t.load(g.b, k + j * n), acc);
  t.store(g.c, i + j * n, acc);
}

// ---- conversions: one element per thread --------------------------------------------------------

template <class Thread>
XK_HD void floatToTf32Body(Thread& t, const ConvertToFloatArgs& g) {
  const uint64_t i = t.globalX();
  if (i < g.count) g.dst[i] = floatToTf32(g.src[i]);
}
template <class Thread>
XK_HD void floatToHalfBody(Thread& t, const ConvertTo16Args& g) {
  const uint64_t i = t.globalX();
  if (i < g.count) g.dst[i] = floatToHalfBits(g.src[i]);
}
template <class Thread>
XK_HD void floatToBf16Body(Thread& t, const ConvertTo16Args& g) {
  const uint64_t i = t.globalX();
  if (i < g.count) g.dst[i] = floatToBf16Bits(g.src[i]);
}
template <class Thread>
XK_HD void floatToFp8E4m3Body(Thread& t, const ConvertTo8Args& g) {
  const uint64_t i = t.globalX();
  if (i < g.count) g.dst[i] = floatToFp8Bits<false>(g.src[i]);
}
template <class Thread>
XK_HD void floatToFp8E5m2Body(Thread& t, const ConvertTo8Args& g) {
  const uint64_t i = t.globalX();
  if (i < g.count) g.dst[i] = floatToFp8Bits<true>(g.src[i]);
}

// ---- warp tiles ---------------------------------------------------------------------------------
// The simulated card runs a warp's 32 lanes of these bodies at once (the warp form): each lane's
// values are LaneValues, its reads and writes t.load and t.store. The warp forms of every body here
// (the exact INT8 and INT4 ones, 16 x 8 and 8 x 8, and the FP16, BF16, TF32 and FP8 ones), with the
// helpers below, are left out of the sanitized build's checks: a warp leaves unless its tile lies
// inside C, and at the multiples of its k step that its launcher takes every row and k it reads is
// below n.

// The warp's tile of C: rows i0 .. i0 + rows - 1, columns j0 .. j0 + 7; false when the warp has no
// tile (the last block may hold spare warps). Every lane of a warp answers the same.
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline bool warpTile(Thread& t, int n, int rows, int& i0, int& j0) {
  const uint64_t tile = uint64_t{t.blockIdx.x} * 4 + (t.threadIdx.x >> 5);
  const uint64_t row_tiles = static_cast<uint64_t>(n / rows);
  if (tile >= row_tiles * static_cast<uint64_t>(n / 8)) return false;
  i0 = static_cast<int>(tile % row_tiles) * rows;
  j0 = static_cast<int>(tile / row_tiles) * 8;
  return true;
}

// The lane's number in its warp.
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline LaneValue<Thread, size_t> warpLane(Thread& t) {
  return t.threadIdx.x & 31u;
}

// Packs `count` values of `bits` bits each (the lowest first) into one register.
template <class Thread, int Bits, typename Load>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline LaneValue<Thread, uint32_t> pack(int count, Load load) {
  LaneValue<Thread, uint32_t> r = 0u;
  for (int e = 0; e < count; ++e)
    r = r | ((LaneValue<Thread, uint32_t>(load(e)) & ((1u << Bits) - 1u)) << (e * Bits));
  return r;
}

// The A and B registers of one k step of a 16 x 8 tile (the m16n8 shapes whose A takes four
// registers and B two) for elements of `Bits` bits, 32 / Bits to a register, k = 8 x that per step:
// A register r holds row group (+ 8 for odd r) at k positions tig * per .. of the first (r < 2) or
// second half of the step; B register r holds column group at the k positions of half r.
template <int Bits, class Thread, typename T>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void loadA16x8(Thread& t, const T* a, size_t n, int i0, size_t k0, const LaneValue<Thread, size_t>& lane,
                            LaneValue<Thread, uint32_t> (&regs)[4]) {
  constexpr int kPer = 32 / Bits;
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  for (int r = 0; r < 4; ++r) {
    const LaneValue<Thread, size_t> row = group + static_cast<size_t>(i0 + (r & 1) * 8);
    const LaneValue<Thread, size_t> col = tig * static_cast<size_t>(kPer) + (k0 + static_cast<size_t>((r >> 1) * 4 * kPer));
    regs[r] = pack<Thread, Bits>(kPer, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(a, row + (col + static_cast<size_t>(e)) * n); });
  }
}
template <int Bits, class Thread, typename T>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void loadB16x8(Thread& t, const T* b, size_t n, int j0, size_t k0, const LaneValue<Thread, size_t>& lane,
                            LaneValue<Thread, uint32_t> (&regs)[2]) {
  constexpr int kPer = 32 / Bits;
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  const LaneValue<Thread, size_t> column = (group + static_cast<size_t>(j0)) * n;
  for (int r = 0; r < 2; ++r) {
    const LaneValue<Thread, size_t> krow = tig * static_cast<size_t>(kPer) + (k0 + static_cast<size_t>(r * 4 * kPer));
    regs[r] = pack<Thread, Bits>(kPer, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(b, (krow + static_cast<size_t>(e)) + column); });
  }
}

// Stores a 16 x 8 tile of C from the accumulator registers (int32 or float).
template <class Thread, typename T>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void storeTile16x8(Thread& t, T* c, size_t n, int i0, int j0, const LaneValue<Thread, size_t>& lane,
                                const LaneValue<Thread, T> (&acc)[4]) {
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  for (int r = 0; r < 4; ++r)
    t.store(c, (group + static_cast<size_t>(i0 + (r >> 1) * 8)) + (tig * 2 + static_cast<size_t>(j0 + (r & 1))) * n,
            acc[r]);
}

// Integer 16 x 8 tiles: IMMA m16n8k32 (INT8) or m16n8k64 (INT4, one nibble per value).
template <class Thread, bool Int4>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void intTile16(Thread& t, const IntGemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 16, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  constexpr int kStep = Int4 ? 64 : 32;
  LaneValue<Thread, int32_t> acc[4] = {0, 0, 0, 0};
  for (size_t k0 = 0; k0 < n; k0 += kStep) {
    LaneValue<Thread, uint32_t> a[4], b[2];
    loadA16x8<Int4 ? 4 : 8>(t, g.a, n, i0, k0, lane, a);
    loadB16x8<Int4 ? 4 : 8>(t, g.b, n, j0, k0, lane, b);
    if constexpr (Int4)
      t.mma_m16n8k64_s4(acc, a, b, acc);
    else
      t.mma_m16n8k32_s8(acc, a, b, acc);
  }
  storeTile16x8(t, g.c, n, i0, j0, lane, acc);
}

// Integer 8 x 8 tiles: IMMA m8n8k16 (INT8) or m8n8k32 (INT4).
template <class Thread, bool Int4>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void intTile8(Thread& t, const IntGemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 8, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  constexpr int kPer = Int4 ? 8 : 4;
  constexpr int kStep = Int4 ? 32 : 16;
  LaneValue<Thread, int32_t> acc[2] = {0, 0};
  for (size_t k0 = 0; k0 < n; k0 += kStep) {
    const LaneValue<Thread, size_t> row = group + static_cast<size_t>(i0);
    const LaneValue<Thread, size_t> kcol = tig * static_cast<size_t>(kPer) + k0;
    const LaneValue<Thread, size_t> col = group + static_cast<size_t>(j0);
    const LaneValue<Thread, uint32_t> a[1] = {
        pack<Thread, Int4 ? 4 : 8>(kPer, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(g.a, row + (kcol + static_cast<size_t>(e)) * n); })};
    const LaneValue<Thread, uint32_t> b[1] = {
        pack<Thread, Int4 ? 4 : 8>(kPer, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(g.b, (kcol + static_cast<size_t>(e)) + col * n); })};
    if constexpr (Int4)
      t.mma_m8n8k32_s4(acc, a, b, acc);
    else
      t.mma_m8n8k16_s8(acc, a, b, acc);
  }
  for (int r = 0; r < 2; ++r)
    t.store(g.c, (group + static_cast<size_t>(i0)) + (tig * 2 + static_cast<size_t>(j0 + r)) * n, acc[r]);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void exactS8K32Body(Thread& t, const IntGemmArgs& g) { intTile16<Thread, false>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void exactS4K64Body(Thread& t, const IntGemmArgs& g) { intTile16<Thread, true>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void exactS8K16Body(Thread& t, const IntGemmArgs& g) { intTile8<Thread, false>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void exactS4K32Body(Thread& t, const IntGemmArgs& g) { intTile8<Thread, true>(t, g); }

// 16-bit operands, k 16 per step: HMMA m16n8k16 (FP16 or BF16).
template <class Thread, bool Bf16>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaK16Body(Thread& t, const Half16GemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 16, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  LaneValue<Thread, float> acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t k0 = 0; k0 < n; k0 += 16) {
    LaneValue<Thread, uint32_t> a[4], b[2];
    loadA16x8<16>(t, g.a, n, i0, k0, lane, a);
    loadB16x8<16>(t, g.b, n, j0, k0, lane, b);
    if constexpr (Bf16)
      t.mma_m16n8k16_bf16(acc, a, b, acc);
    else
      t.mma_m16n8k16_f16(acc, a, b, acc);
  }
  storeTile16x8(t, g.c, n, i0, j0, lane, acc);
}

// FP16, k 8 per step: HMMA m16n8k8 (cards below sm_80).
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaF16K8Body(Thread& t, const Half16GemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 16, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  LaneValue<Thread, float> acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t k0 = 0; k0 < n; k0 += 8) {
    LaneValue<Thread, uint32_t> a[2], b[1];
    for (int r = 0; r < 2; ++r) {
      const LaneValue<Thread, size_t> row = group + static_cast<size_t>(i0 + r * 8);
      const LaneValue<Thread, size_t> col = tig * 2 + k0;
      a[r] = pack<Thread, 16>(2, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(g.a, row + (col + static_cast<size_t>(e)) * n); });
    }
    const LaneValue<Thread, size_t> krow = tig * 2 + k0;
    const LaneValue<Thread, size_t> column = (group + static_cast<size_t>(j0)) * n;
    b[0] = pack<Thread, 16>(2, [&](int e) XK_HOST_UNCHECKED_LAMBDA { return t.load(g.b, (krow + static_cast<size_t>(e)) + column); });
    t.mma_m16n8k8_f16(acc, a, b, acc);
  }
  storeTile16x8(t, g.c, n, i0, j0, lane, acc);
}

// TF32, k 8 per step: HMMA m16n8k8.tf32; the operands are floats already rounded to TF32.
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaTf32K8Body(Thread& t, const Tf32GemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 16, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3u;
  LaneValue<Thread, float> acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t k0 = 0; k0 < n; k0 += 8) {
    LaneValue<Thread, uint32_t> a[4], b[2];
    for (int r = 0; r < 4; ++r) {
      const LaneValue<Thread, size_t> row = group + static_cast<size_t>(i0 + (r & 1) * 8);
      const LaneValue<Thread, size_t> col = tig + (k0 + static_cast<size_t>((r >> 1) * 4));
      a[r] = floatBits(t.load(g.a, row + col * n));
    }
    for (int r = 0; r < 2; ++r)
      b[r] = floatBits(t.load(g.b, (tig + (k0 + static_cast<size_t>(r * 4))) + (group + static_cast<size_t>(j0)) * n));
    t.mma_m16n8k8_tf32(acc, a, b, acc);
  }
  storeTile16x8(t, g.c, n, i0, j0, lane, acc);
}

// FP8, k 32 per step: m16n8k32 with E4M3 B and E4M3 (or, with E5m2A, E5M2) A.
template <class Thread, bool E5m2A>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaFp8K32Body(Thread& t, const Fp8GemmArgs& g) {
  int i0, j0;
  if (!warpTile(t, g.n, 16, i0, j0)) return;
  const LaneValue<Thread, size_t> lane = warpLane(t);
  const size_t n = static_cast<size_t>(g.n);
  LaneValue<Thread, float> acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t k0 = 0; k0 < n; k0 += 32) {
    LaneValue<Thread, uint32_t> a[4], b[2];
    loadA16x8<8>(t, g.a, n, i0, k0, lane, a);
    loadB16x8<8>(t, g.b, n, j0, k0, lane, b);
    if constexpr (E5m2A)
      t.mma_m16n8k32_e5m2_e4m3(acc, a, b, acc);
    else
      t.mma_m16n8k32_e4m3(acc, a, b, acc);
  }
  storeTile16x8(t, g.c, n, i0, j0, lane, acc);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaK16HalfBody(Thread& t, const Half16GemmArgs& g) { mmaK16Body<Thread, false>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaK16Bf16Body(Thread& t, const Half16GemmArgs& g) { mmaK16Body<Thread, true>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaFp8K32E4m3Body(Thread& t, const Fp8GemmArgs& g) { mmaFp8K32Body<Thread, false>(t, g); }
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void mmaFp8K32E5m2Body(Thread& t, const Fp8GemmArgs& g) { mmaFp8K32Body<Thread, true>(t, g); }

// The seventeen kernels, in the backend's registration order.
extern const KernelInfo kMmaFp8K32E4m3;   // mmaFp8K32<false>
extern const KernelInfo kMmaFp8K32E5m2;   // mmaFp8K32<true>
extern const KernelInfo kFloatToFp8E4m3;  // floatToFp8<false>
extern const KernelInfo kFloatToFp8E5m2;  // floatToFp8<true>
extern const KernelInfo kMmaK16Bf16;      // mmaK16<__nv_bfloat16, true>
extern const KernelInfo kMmaK16Half;      // mmaK16<__half, false>
extern const KernelInfo kFloatToTf32;
extern const KernelInfo kFloatToBf16;
extern const KernelInfo kFloatToHalf;
extern const KernelInfo kFmaGemmFp64;
extern const KernelInfo kFmaGemmFp32;
extern const KernelInfo kExactS4K32;
extern const KernelInfo kExactS4K64;
extern const KernelInfo kExactS8K16;
extern const KernelInfo kExactS8K32;
extern const KernelInfo kMmaTf32K8;
extern const KernelInfo kMmaF16K8;

}  // namespace xk
