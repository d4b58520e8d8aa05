// The peak-rate kernels' loop and the FMA bodies that both vendors' kernel sources share (nvcc and
// hipcc compile them alike). Each thread keeps 8 independent accumulators, issues its FMA once per
// accumulator and iteration on operands that never change, and stores the sum of its accumulators.
#pragma once

#if defined(__HIP__)
#include <hip/hip_fp16.h>
#else
#include <cuda_fp16.h>
#endif

// The kernel loop: the body (the arguments after `count`) once per iteration, unrolled 16 times,
// then the remainder.
#define XK_PEAK_LOOP(count, ...)                       \
  {                                                    \
    int i = 0;                                         \
    for (; i + 16 <= (count); i += 16) {               \
      _Pragma("unroll") for (int u = 0; u < 16; ++u) { \
        __VA_ARGS__                                    \
      }                                                \
    }                                                  \
    for (; i < (count); ++i) {                         \
      __VA_ARGS__                                      \
    }                                                  \
  }

namespace xk::peak {

// 8 FMA chains per thread of T (float or double): multiply by 1 + thread x step, add step.
template <class T>
__device__ __forceinline__ void fmaChains(int iterations, float* out, T step) {
  const T t = static_cast<T>(threadIdx.x);
  const T m = T(1) + t * step, c = step;
  T a0 = t + 1, a1 = t + 2, a2 = t + 3, a3 = t + 4, a4 = t + 5, a5 = t + 6, a6 = t + 7, a7 = t + 8;
  XK_PEAK_LOOP(iterations, a0 = fma(a0, m, c); a1 = fma(a1, m, c); a2 = fma(a2, m, c); a3 = fma(a3, m, c);
               a4 = fma(a4, m, c); a5 = fma(a5, m, c); a6 = fma(a6, m, c); a7 = fma(a7, m, c);)
  out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<float>(((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)));
}

__device__ __forceinline__ void fma32(int iterations, float* out) { fmaChains(iterations, out, 1e-7f); }
__device__ __forceinline__ void fma64(int iterations, float* out) { fmaChains(iterations, out, 1e-12); }

// 8 packed half FMA chains per thread; a multiplier just below 1 keeps them bounded.
__device__ __forceinline__ void hfma2(int iterations, float* out) {
  const float t = static_cast<float>(threadIdx.x);
  const __half2 m = __floats2half2_rn(1.0f - 0x1p-8f, 1.0f - 0x1p-9f), c = __floats2half2_rn(0x1p-6f, 0x1p-7f);
  __half2 a0 = __floats2half2_rn(t + 1, 1), a1 = __floats2half2_rn(t + 2, 2), a2 = __floats2half2_rn(t + 3, 3),
          a3 = __floats2half2_rn(t + 4, 4), a4 = __floats2half2_rn(t + 5, 5), a5 = __floats2half2_rn(t + 6, 6),
          a6 = __floats2half2_rn(t + 7, 7), a7 = __floats2half2_rn(t + 8, 8);
  XK_PEAK_LOOP(iterations, a0 = __hfma2(a0, m, c); a1 = __hfma2(a1, m, c); a2 = __hfma2(a2, m, c);
               a3 = __hfma2(a3, m, c); a4 = __hfma2(a4, m, c); a5 = __hfma2(a5, m, c); a6 = __hfma2(a6, m, c);
               a7 = __hfma2(a7, m, c);)
  const __half2 s = __hadd2(__hadd2(__hadd2(a0, a1), __hadd2(a2, a3)), __hadd2(__hadd2(a4, a5), __hadd2(a6, a7)));
  out[blockIdx.x * blockDim.x + threadIdx.x] = __low2float(s) + __high2float(s);
}

}  // namespace xk::peak
