// The kernels of the exact FP16 check, and one call of a kernel on an input already on the card.
//
// Layouts: A row-major and B transposed (bt[j*n + k] = B[k][j]), FP16 words packed two to a 32-bit
// word (the lower k in the low half); C row-major FP32. Each warp computes one 16 x 8 tile of C
// with HMMA m16n8k16 in ascending k from +0 (or from C0), which is what the instruction model of
// the card's class predicts. The launch is fixed for n = 1024: grid (32, 64), four warps per
// block; warp w of block (x, y) owns rows 16y .. 16y + 15 and columns 8(4x + w) .. 8(4x + w) + 7.
#pragma once

#include <cstdint>
#include <vector>

#include "core/gemm_inject.h"
#include "core/result.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/kernel_source.h"
#include "modules/compute/fp16_kernel_passports.h"

namespace xk {

struct Fp16MmaArgs {
  const uint32_t* a;
  const uint32_t* bt;
  float* c;
  int n;
};
struct Fp16AccumArgs {
  const uint32_t* a;
  const uint32_t* bt;
  const float* c0;
  float* c;
  int n;
};
struct Fp16WgmmaArgs {
  const uint16_t* a;
  const uint16_t* bt;
  float* c;
  int n;
};

// The matrix size of every exact FP16 call.
inline constexpr int kFp16ExactN = 1024;

// One warp's 16 x 8 tile of C at rows i0 .. i0 + 15 and columns j0 .. j0 + 7, from C0 when c0 is
// not null, else from +0. Every lane of the warp calls it. The simulated card runs the warp's lanes
// at once (the warp form): each lane's values are LaneValues, its reads and writes t.load and t.store.
template <class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void fp16MmaTileAt(Thread& t, const uint32_t* A, const uint32_t* Bt, const float* c0, float* c, size_t n,
                         size_t i0, size_t j0) {
  const LaneValue<Thread, int> lane = t.threadIdx.x & 31u;
  const LaneValue<Thread, size_t> group = lane >> 2, tig = lane & 3;
  const size_t half = n / 2;  // packed words per row
  LaneValue<Thread, float> acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (c0 != nullptr) {
    for (int r = 0; r < 4; ++r)
      acc[r] = t.load(c0, (i0 + group + static_cast<size_t>(r >> 1) * 8) * n + j0 + tig * 2 + static_cast<size_t>(r & 1));
  }
  for (size_t k0 = 0; k0 < n; k0 += 16) {
    // a0 (row g, k 2t), a1 (row g + 8, k 2t), a2 (row g, k 2t + 8), a3 (row g + 8, k 2t + 8);
    // b0 (k 2t, column g), b1 (k 2t + 8, column g).
    const LaneValue<Thread, uint32_t> a[4] = {t.load(A, (i0 + group) * half + (k0 + tig * 2) / 2),
                                              t.load(A, (i0 + group + 8) * half + (k0 + tig * 2) / 2),
                                              t.load(A, (i0 + group) * half + (k0 + tig * 2 + 8) / 2),
                                              t.load(A, (i0 + group + 8) * half + (k0 + tig * 2 + 8) / 2)};
    const LaneValue<Thread, uint32_t> b[2] = {t.load(Bt, (j0 + group) * half + (k0 + tig * 2) / 2),
                                              t.load(Bt, (j0 + group) * half + (k0 + tig * 2 + 8) / 2)};
    t.mma_m16n8k16_f16(acc, a, b, acc);
  }
  for (int r = 0; r < 4; ++r)
    t.store(c, (i0 + group + static_cast<size_t>(r >> 1) * 8) * n + j0 + tig * 2 + static_cast<size_t>(r & 1), acc[r]);
}

template <class Thread, bool Accumulate, typename Args>
XK_HOST_INLINE XK_HD inline void fp16MmaTile(Thread& t, const Args& g) {
  const int warp = static_cast<int>(t.threadIdx.x >> 5);
  const size_t n = static_cast<size_t>(g.n);
  const size_t i0 = size_t{t.blockIdx.y} * 16;
  const size_t j0 = (size_t{t.blockIdx.x} * 4 + static_cast<size_t>(warp)) * 8;
  if (i0 >= n || j0 >= n) return;  // the whole warp leaves together
  const float* c0 = nullptr;
  if constexpr (Accumulate) c0 = g.c0;
  fp16MmaTileAt(t, g.a, g.bt, c0, g.c, n, i0, j0);
}

template <class Thread>
XK_HOST_INLINE XK_HD inline void fp16ExactMmaBody(Thread& t, const Fp16MmaArgs& g) { fp16MmaTile<Thread, false>(t, g); }
template <class Thread>
XK_HOST_INLINE XK_HD inline void fp16AccumMmaBody(Thread& t, const Fp16AccumArgs& g) { fp16MmaTile<Thread, true>(t, g); }

extern const KernelInfo kFp16ExactMma;
extern const KernelInfo kFp16AccumMma;
// Device-only (sm_90a): one 128-thread warpgroup per 64 x 8 tile of C with wgmma.m64n8k16. Its
// simulated form is a behavioural twin with the same output contract.
extern const KernelInfo kFp16ExactWgmma;

// The launch of the two mma kernels: grid (n/32, n/16), block 128; (32, 64) at n = 1024.
LaunchShape fp16MmaShape(int n, GpuStream stream);

// Launches fp16ExactWgmma with grid (n/8, n/64), block 128 on `stream`; an n that is not a
// positive multiple of 64 answers the invalid-value status without launching.
int launchFp16ExactWgmma(GpuRuntime& rt, const uint16_t* dA, const uint16_t* dBt, float* dC, int n, GpuStream stream);

// The runtime's description of fp16ExactWgmma on the current device; a refusal is carried in
// `error` and the last error cleared.
void describeWgmmaKernel(GpuRuntime& rt, WgmmaKernelInfo& info);

// Skips words that hold `marker` when `on` (every caller skips unwritten words).
struct InjectSkip {
  uint32_t marker = 0x7F7F7F7Fu;
  bool on = true;
};

// Corrupts the word `at` of the device array `out` of `count` words: XOR with `mask`, or (float)
// plus half the magnitude (plus 1.0 when the magnitude is not positive). An index outside the
// array or a skipped word does nothing. `*injected` tells whether a word changed.
Result<Unit> injectDeviceWord(GpuRuntime& rt, uint32_t* out, uint64_t count, int64_t at, uint32_t mask, bool* injected,
                              InjectSkip skip = {});
Result<Unit> injectDeviceWord(GpuRuntime& rt, float* out, uint64_t count, int64_t at, double magnitude, bool* injected,
                              InjectSkip skip = {});

// One call of the exact FP16 check on inputs already on the card (n = 1024 wherever the check
// calls it; tests take smaller products): fill dC with the unwritten pattern, run fp16AccumMma
// (with dC0) or, without it, fp16ExactMma in pass 0 and the wgmma kernel in pass 1; apply the
// injection when `inject_now`; read dC back into `card`.
Result<Unit> runFp16Call(GpuRuntime& rt, int pass, const uint32_t* dA, const uint32_t* dBt, float* dC, bool inject_now,
                         const ExactInject& injector, bool* injected, GpuStream stream, std::vector<float>& card,
                         const float* dC0 = nullptr, int n = kFp16ExactN);

}  // namespace xk
