// A test kernel written once for both sides: one warp runs one matrix instruction of a kind given
// at run time on tiles given element by element (one 32-bit word per element, row-major), packing
// its fragments as a kernel writer reads the instruction's documentation: element i of a lane's
// fragment at the row and column below, in register i / (32 / bits) at bit (i % (32 / bits))·bits.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

struct MmaShapesArgs {
  MmaKind kind;
  const uint32_t* a;          // m x k (sparse: m x k/2, the kept elements of each row in order)
  const uint8_t* chunk_cols;  // sparse: per row, per 4-column chunk: first kept column | second << 2
  const uint32_t* b;          // k x n
  const uint32_t* c;          // m x n, s32 or f32 words
  uint32_t* d;                // m x n
  bool satfinite;
};

// m, n, k and the element bits of each kind.
struct MmaDims {
  uint32_t m, n, k, bits, a_elems, b_elems;
};
XK_HD inline MmaDims mmaDims(MmaKind kind) {
  switch (kind) {
    case MmaKind::kM8n8k16S8: return {8, 8, 16, 8, 4, 4};
    case MmaKind::kM16n8k32S8: return {16, 8, 32, 8, 16, 8};
    case MmaKind::kM8n8k32S4: return {8, 8, 32, 4, 8, 8};
    case MmaKind::kM16n8k64S4: return {16, 8, 64, 4, 32, 16};
    case MmaKind::kSpM16n8k64S8: return {16, 8, 64, 8, 16, 16};
    case MmaKind::kM16n8k8F16:
    case MmaKind::kM16n8k8Bf16: return {16, 8, 8, 16, 4, 2};
    case MmaKind::kM16n8k16F16:
    case MmaKind::kM16n8k16Bf16: return {16, 8, 16, 16, 8, 4};
    case MmaKind::kM16n8k8Tf32: return {16, 8, 8, 32, 4, 2};
    case MmaKind::kM16n8k32E4m3:
    case MmaKind::kM16n8k32E5m2:
    case MmaKind::kM16n8k32E5m2E4m3: return {16, 8, 32, 8, 16, 8};
    default: break;  // the AMD wave matrix instructions are not this kernel's
  }
  return {0, 0, 0, 32, 0, 0};
}

// groupID = lane >> 2, threadID_in_group = lane % 4, as the documentation writes them.
XK_HD inline void docA(MmaKind kind, uint32_t lane, uint32_t i, uint32_t* row, uint32_t* col) {
  const uint32_t group = lane >> 2, tig = lane % 4;
  switch (kind) {
    case MmaKind::kM8n8k16S8: *row = group; *col = tig * 4 + i; return;
    case MmaKind::kM8n8k32S4: *row = group; *col = tig * 8 + i; return;
    case MmaKind::kM16n8k64S4:
      *row = (i < 8 || (16 <= i && i < 24)) ? group : group + 8;
      *col = i < 16 ? tig * 8 + (i & 7) : tig * 8 + (i & 7) + 32;
      return;
    case MmaKind::kM16n8k8F16:
    case MmaKind::kM16n8k8Bf16:
      *row = i <= 1 ? group : group + 8;
      *col = tig * 2 + (i & 1);
      return;
    case MmaKind::kM16n8k16F16:
    case MmaKind::kM16n8k16Bf16:
      *row = (i < 2 || (4 <= i && i < 6)) ? group : group + 8;
      *col = i < 4 ? tig * 2 + (i & 1) : tig * 2 + (i & 1) + 8;
      return;
    case MmaKind::kM16n8k8Tf32:
      *row = (i == 0 || i == 2) ? group : group + 8;
      *col = i <= 1 ? tig : tig + 4;
      return;
    default:  // m16n8k32 with 8-bit types, and the kept half of sparse m16n8k64 s8
      *row = (i < 4 || (8 <= i && i < 12)) ? group : group + 8;
      *col = i < 8 ? tig * 4 + (i & 3) : tig * 4 + (i & 3) + 16;
      return;
  }
}

XK_HD inline void docB(MmaKind kind, uint32_t lane, uint32_t i, uint32_t* row, uint32_t* col) {
  const uint32_t group = lane >> 2, tig = lane % 4;
  *col = group;
  switch (kind) {
    case MmaKind::kM8n8k16S8: *row = tig * 4 + i; return;
    case MmaKind::kM8n8k32S4: *row = tig * 8 + i; return;
    case MmaKind::kM16n8k64S4: *row = i < 8 ? tig * 8 + (i & 7) : tig * 8 + (i & 7) + 32; return;
    case MmaKind::kSpM16n8k64S8: *row = tig * 4 + (i & 3) + 16 * (i / 4); return;
    case MmaKind::kM16n8k8F16:
    case MmaKind::kM16n8k8Bf16: *row = tig * 2 + i; return;
    case MmaKind::kM16n8k16F16:
    case MmaKind::kM16n8k16Bf16: *row = i < 2 ? tig * 2 + (i & 1) : tig * 2 + (i & 1) + 8; return;
    case MmaKind::kM16n8k8Tf32: *row = i == 0 ? tig : tig + 4; return;
    default: *row = i < 4 ? tig * 4 + (i & 3) : tig * 4 + (i & 3) + 16; return;
  }
}

XK_HD inline void docC(uint32_t m, uint32_t lane, uint32_t i, uint32_t* row, uint32_t* col) {
  const uint32_t group = lane >> 2, tig = lane % 4;
  *row = (m == 8 || i < 2) ? group : group + 8;
  *col = tig * 2 + (i & 1);
}

template <class Thread>
XK_HD void mmaShapesBody(Thread& t, const MmaShapesArgs& x) {
  const uint32_t lane = t.threadRank() % 32;
  const MmaDims dims = mmaDims(x.kind);
  const bool sparse = x.kind == MmaKind::kSpM16n8k64S8;
  const uint32_t a_cols = sparse ? dims.k / 2 : dims.k;
  const uint32_t per = 32 / dims.bits;
  const uint32_t field = dims.bits == 32 ? 0xFFFFFFFFu : (1u << dims.bits) - 1;
  // Each element goes to its register by comparison with every register's number, so that the
  // fragments stay in registers (an index known only at run time would put them in local memory).
  uint32_t a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0}, c[4], d[4];
  for (uint32_t i = 0; i < dims.a_elems; ++i) {
    uint32_t row, col;
    docA(x.kind, lane, i, &row, &col);
    const uint32_t bits = (x.a[row * a_cols + col] & field) << ((i % per) * dims.bits);
    for (uint32_t r = 0; r < 4; ++r) a[r] |= i / per == r ? bits : 0u;
  }
  for (uint32_t i = 0; i < dims.b_elems; ++i) {
    uint32_t row, col;
    docB(x.kind, lane, i, &row, &col);
    const uint32_t bits = (x.b[row * dims.n + col] & field) << ((i % per) * dims.bits);
    for (uint32_t r = 0; r < 4; ++r) b[r] |= i / per == r ? bits : 0u;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t row, col;
    docC(dims.m, lane, i, &row, &col);
    c[i] = i < (dims.m == 8 ? 2u : 4u) ? x.c[row * dims.n + col] : 0;
  }
  // Sparse metadata: lane tig of a group holds one row, groupID + 8 * (tig % 2), and one half of
  // its chunks, columns 32 * (tig / 2) .. 32 * (tig / 2) + 31: eight chunks of four bits each.
  uint32_t meta = 0;
  if (sparse) {
    const uint32_t group = lane >> 2, tig = lane % 4;
    const uint32_t row = group + 8 * (tig % 2), first_chunk = 8 * (tig / 2);
    for (uint32_t q = 0; q < 8; ++q) meta |= uint32_t{x.chunk_cols[row * 16 + first_chunk + q]} << (q * 4);
  }
  int32_t ci2[2] = {static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1])}, di2[2];
  int32_t ci4[4] = {static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2]),
                    static_cast<int32_t>(c[3])};
  int32_t di4[4];
  float cf[4], df[4];
  for (uint32_t i = 0; i < 4; ++i) cf[i] = __builtin_bit_cast(float, c[i]);
  const uint32_t a1[1] = {a[0]}, b1[1] = {b[0]};
  const uint32_t a2[2] = {a[0], a[1]}, b2[2] = {b[0], b[1]};
  const uint32_t a4[4] = {a[0], a[1], a[2], a[3]}, b4[4] = {b[0], b[1], b[2], b[3]};
  bool floats = false, two = false;
  switch (x.kind) {
    case MmaKind::kM8n8k16S8: t.mma_m8n8k16_s8(di2, a1, b1, ci2, x.satfinite); two = true; break;
    case MmaKind::kM8n8k32S4: t.mma_m8n8k32_s4(di2, a1, b1, ci2, x.satfinite); two = true; break;
    case MmaKind::kM16n8k32S8: t.mma_m16n8k32_s8(di4, a4, b2, ci4, x.satfinite); break;
    case MmaKind::kM16n8k64S4: t.mma_m16n8k64_s4(di4, a4, b2, ci4, x.satfinite); break;
    case MmaKind::kSpM16n8k64S8: t.mma_sp_m16n8k64_s8(di4, a4, b4, ci4, meta, x.satfinite); break;
    case MmaKind::kM16n8k8F16: t.mma_m16n8k8_f16(df, a2, b1, cf); floats = true; break;
    case MmaKind::kM16n8k16F16: t.mma_m16n8k16_f16(df, a4, b2, cf); floats = true; break;
    case MmaKind::kM16n8k8Bf16: t.mma_m16n8k8_bf16(df, a2, b1, cf); floats = true; break;
    case MmaKind::kM16n8k16Bf16: t.mma_m16n8k16_bf16(df, a4, b2, cf); floats = true; break;
    case MmaKind::kM16n8k8Tf32: t.mma_m16n8k8_tf32(df, a4, b2, cf); floats = true; break;
    case MmaKind::kM16n8k32E4m3: t.mma_m16n8k32_e4m3(df, a4, b2, cf); floats = true; break;
    case MmaKind::kM16n8k32E5m2: t.mma_m16n8k32_e5m2(df, a4, b2, cf); floats = true; break;
    case MmaKind::kM16n8k32E5m2E4m3: t.mma_m16n8k32_e5m2_e4m3(df, a4, b2, cf); floats = true; break;
    default: return;  // the AMD wave matrix instructions are not this kernel's
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (two && i >= 2) break;
    d[i] = floats ? __builtin_bit_cast(uint32_t, df[i]) : static_cast<uint32_t>(two ? di2[i & 1] : di4[i]);
    uint32_t row, col;
    docC(dims.m, lane, i, &row, &col);
    x.d[row * dims.n + col] = d[i];
  }
}

extern const KernelInfo kMmaShapesKernel;

}  // namespace xk::test
