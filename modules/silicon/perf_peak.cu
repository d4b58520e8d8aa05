// XK_NVIDIA_ONLY: the warp matrix instructions and the packed FMA forms have no AMD form here.
// The portable peak-rate kernels, built for every architecture of the build. Each thread (FMA
// kernels) or warp (matrix kernels) keeps 8 independent accumulators and issues its instruction
// once per accumulator and iteration; the loop is unrolled 16 times with a remainder loop, and
// the operands never change. A matrix instruction the architecture lacks traps (the plan never
// selects it there); the int4 kernels return at once on the 10.x and 12.x architectures, which
// the plan never gives them, so a stray launch leaves no output for the warm-up check to see.
#include <cuda_fp16.h>

#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/peak_kernels.h"

// The kernel loop: `body` once per iteration, unrolled 16 times, then the remainder.
#define XK_PEAK_LOOP(...)                              \
  {                                                    \
    int i = 0;                                         \
    for (; i + 16 <= iterations; i += 16) {            \
      _Pragma("unroll") for (int u = 0; u < 16; ++u) { \
        __VA_ARGS__                                    \
      }                                                \
    }                                                  \
    for (; i < iterations; ++i) {                      \
      __VA_ARGS__                                      \
    }                                                  \
  }

namespace xk::cuda_kernels {
namespace {

// A multiplicative hash of the thread index: operands that differ between threads.
__device__ __forceinline__ uint32_t threadHash(uint32_t x) {
  x = (x + 1) * 0x9E3779B1u;
  return x ^ (x >> 15);
}

// Operand words, bounded so the accumulators stay finite: halves, bf16 and tf32 in [1, 2) or
// near 2^-10, e4m3 bytes in [1, 2) or near 2^-8, int8 bytes in [-8, 7], int4 nibbles anything,
// doubles in [1, 2) or near 2^-10.
__device__ __forceinline__ uint32_t halvesNearOne(uint32_t h) { return 0x3C003C00u | (h & 0x03FF03FFu); }
__device__ __forceinline__ uint32_t halvesSmall(uint32_t h) { return 0x14001400u | (h & 0x03FF03FFu); }
__device__ __forceinline__ uint32_t bf16NearOne(uint32_t h) { return 0x3F803F80u | (h & 0x007F007Fu); }
__device__ __forceinline__ uint32_t bf16Small(uint32_t h) { return 0x3A803A80u | (h & 0x007F007Fu); }
__device__ __forceinline__ uint32_t tf32NearOne(uint32_t h) { return 0x3F800000u | (h & 0x007FE000u); }
__device__ __forceinline__ uint32_t tf32Small(uint32_t h) { return 0x3A800000u | (h & 0x007FE000u); }
__device__ __forceinline__ uint32_t e4m3NearOne(uint32_t h) { return 0x38383838u | (h & 0x07070707u); }
__device__ __forceinline__ uint32_t e4m3Small(uint32_t h) { return 0x08080808u | (h & 0x07070707u); }
__device__ __forceinline__ uint32_t smallBytes(uint32_t h) { return (h & 0x0F0F0F0Fu) ^ 0x08080808u; }
__device__ __forceinline__ uint32_t anyBits(uint32_t h) { return h; }
__device__ __forceinline__ double dNearOne(uint32_t h) { return 1.0 + (h & 0xFFFFu) * 0x1p-16; }
__device__ __forceinline__ double dSmall(uint32_t h) { return (1.0 + (h & 0xFFFFu) * 0x1p-16) * 0x1p-10; }

// m8n8k4 f64.
struct OpDmma64 {
  using Acc = double;
  using In = double;
  static constexpr int kD = 2, kA = 1, kB = 1;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = dNearOne(threadHash(h + 0));
    b[0] = dSmall(threadHash(h + 16));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%0,%1}, {%2}, {%3}, {%0,%1};"
                 : "+d"(d[0]), "+d"(d[1])
                 : "d"(a[0]), "d"(b[0]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 tf32, f32 accumulate.
struct OpMmaTf32 {
  using Acc = float;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = tf32NearOne(threadHash(h + 0));
    a[1] = tf32NearOne(threadHash(h + 1));
    a[2] = tf32NearOne(threadHash(h + 2));
    a[3] = tf32NearOne(threadHash(h + 3));
    b[0] = tf32Small(threadHash(h + 16));
    b[1] = tf32Small(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k16 f16, f32 accumulate.
struct OpMmaF16 {
  using Acc = float;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = halvesNearOne(threadHash(h + 0));
    a[1] = halvesNearOne(threadHash(h + 1));
    a[2] = halvesNearOne(threadHash(h + 2));
    a[3] = halvesNearOne(threadHash(h + 3));
    b[0] = halvesSmall(threadHash(h + 16));
    b[1] = halvesSmall(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 f16, f32 accumulate.
struct OpMmaF16K8 {
  using Acc = float;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 2, kB = 1;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = halvesNearOne(threadHash(h + 0));
    a[1] = halvesNearOne(threadHash(h + 1));
    b[0] = halvesSmall(threadHash(h + 16));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 750
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(b[0]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k16 bf16, f32 accumulate.
struct OpMmaBf16 {
  using Acc = float;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = bf16NearOne(threadHash(h + 0));
    a[1] = bf16NearOne(threadHash(h + 1));
    a[2] = bf16NearOne(threadHash(h + 2));
    a[3] = bf16NearOne(threadHash(h + 3));
    b[0] = bf16Small(threadHash(h + 16));
    b[1] = bf16Small(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k32 s8, s32 accumulate.
struct OpMmaS8 {
  using Acc = int32_t;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = smallBytes(threadHash(h + 0));
    a[1] = smallBytes(threadHash(h + 1));
    a[2] = smallBytes(threadHash(h + 2));
    a[3] = smallBytes(threadHash(h + 3));
    b[0] = smallBytes(threadHash(h + 16));
    b[1] = smallBytes(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m8n8k16 s8, s32 accumulate.
struct OpMmaS8K16 {
  using Acc = int32_t;
  using In = uint32_t;
  static constexpr int kD = 2, kA = 1, kB = 1;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = smallBytes(threadHash(h + 0));
    b[0] = smallBytes(threadHash(h + 16));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 750
    asm volatile("mma.sync.aligned.m8n8k16.row.col.s32.s8.s8.s32 {%0,%1}, {%2}, {%3}, {%0,%1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[0]), "r"(b[0]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k64 s4, s32 accumulate.
struct OpMmaS4 {
  using Acc = int32_t;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    #if __CUDA_ARCH__ >= 1000
    return false;
#else
    return true;
#endif
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = anyBits(threadHash(h + 0));
    a[1] = anyBits(threadHash(h + 1));
    a[2] = anyBits(threadHash(h + 2));
    a[3] = anyBits(threadHash(h + 3));
    b[0] = anyBits(threadHash(h + 16));
    b[1] = anyBits(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    asm volatile("mma.sync.aligned.m16n8k64.row.col.s32.s4.s4.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+r"(d[0]), "+r"(d[1]), "+r"(d[2]), "+r"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m8n8k32 s4, s32 accumulate.
struct OpMmaS4K32 {
  using Acc = int32_t;
  using In = uint32_t;
  static constexpr int kD = 2, kA = 1, kB = 1;
  __device__ static constexpr bool available() {
    #if __CUDA_ARCH__ >= 1000
    return false;
#else
    return true;
#endif
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = anyBits(threadHash(h + 0));
    b[0] = anyBits(threadHash(h + 16));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 750
    asm volatile("mma.sync.aligned.m8n8k32.row.col.s32.s4.s4.s32 {%0,%1}, {%2}, {%3}, {%0,%1};"
                 : "+r"(d[0]), "+r"(d[1])
                 : "r"(a[0]), "r"(b[0]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k32 e4m3, f32 accumulate.
struct OpMmaE4m3 {
  using Acc = float;
  using In = uint32_t;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = e4m3NearOne(threadHash(h + 0));
    a[1] = e4m3NearOne(threadHash(h + 1));
    a[2] = e4m3NearOne(threadHash(h + 2));
    a[3] = e4m3NearOne(threadHash(h + 3));
    b[0] = e4m3Small(threadHash(h + 16));
    b[1] = e4m3Small(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 890
    asm volatile("mma.sync.aligned.m16n8k32.row.col.f32.e4m3.e4m3.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
                 : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 f64.
struct OpDmma64K8 {
  using Acc = double;
  using In = double;
  static constexpr int kD = 4, kA = 4, kB = 2;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    a[0] = dNearOne(threadHash(h + 0));
    a[1] = dNearOne(threadHash(h + 1));
    a[2] = dNearOne(threadHash(h + 2));
    a[3] = dNearOne(threadHash(h + 3));
    b[0] = dSmall(threadHash(h + 16));
    b[1] = dSmall(threadHash(h + 17));
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 900
    asm volatile("mma.sync.aligned.m16n8k8.row.col.f64.f64.f64.f64 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};"
                 : "+d"(d[0]), "+d"(d[1]), "+d"(d[2]), "+d"(d[3])
                 : "d"(a[0]), "d"(a[1]), "d"(a[2]), "d"(a[3]), "d"(b[0]), "d"(b[1]));
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};


// A warp's 8 accumulator fragments, the instruction once per fragment and iteration; each thread
// stores the sum of its accumulator registers.
template <class Op>
__device__ __forceinline__ void matrixPeak(int iterations, float* out) {
  if (!Op::available()) return;
  typename Op::In a[Op::kA], b[Op::kB];
  Op::fill(a, b, threadHash(threadIdx.x));
  typename Op::Acc d[8][Op::kD];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
#pragma unroll
    for (int j = 0; j < Op::kD; ++j) d[k][j] = typename Op::Acc(k + 1);
  }
  XK_PEAK_LOOP(_Pragma("unroll") for (int k = 0; k < 8; ++k) Op::mma(d[k], a, b);)
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < 8; ++k) {
#pragma unroll
    for (int j = 0; j < Op::kD; ++j) sum += static_cast<float>(d[k][j]);
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

}  // namespace

// 8 FMA chains per thread: multiply by 1 + thread x 1e-7, add 1e-7.
__global__ void __launch_bounds__(256) peakFfma32(int iterations, float* out) {
  const float t = static_cast<float>(threadIdx.x);
  const float m = 1.0f + t * 1e-7f, c = 1e-7f;
  float a0 = t + 1, a1 = t + 2, a2 = t + 3, a3 = t + 4, a4 = t + 5, a5 = t + 6, a6 = t + 7, a7 = t + 8;
  XK_PEAK_LOOP(a0 = fmaf(a0, m, c); a1 = fmaf(a1, m, c); a2 = fmaf(a2, m, c); a3 = fmaf(a3, m, c);
               a4 = fmaf(a4, m, c); a5 = fmaf(a5, m, c); a6 = fmaf(a6, m, c); a7 = fmaf(a7, m, c);)
  out[blockIdx.x * blockDim.x + threadIdx.x] = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
}

// The same in double: multiply by 1 + thread x 1e-12, add 1e-12.
__global__ void __launch_bounds__(256) peakDfma64(int iterations, float* out) {
  const double t = static_cast<double>(threadIdx.x);
  const double m = 1.0 + t * 1e-12, c = 1e-12;
  double a0 = t + 1, a1 = t + 2, a2 = t + 3, a3 = t + 4, a4 = t + 5, a5 = t + 6, a6 = t + 7, a7 = t + 8;
  XK_PEAK_LOOP(a0 = fma(a0, m, c); a1 = fma(a1, m, c); a2 = fma(a2, m, c); a3 = fma(a3, m, c);
               a4 = fma(a4, m, c); a5 = fma(a5, m, c); a6 = fma(a6, m, c); a7 = fma(a7, m, c);)
  out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<float>(((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)));
}

// 8 packed half FMA chains per thread; a multiplier just below 1 keeps them bounded.
__global__ void __launch_bounds__(256) peakHfma2(int iterations, float* out) {
  const float t = static_cast<float>(threadIdx.x);
  const __half2 m = __floats2half2_rn(1.0f - 0x1p-8f, 1.0f - 0x1p-9f), c = __floats2half2_rn(0x1p-6f, 0x1p-7f);
  __half2 a0 = __floats2half2_rn(t + 1, 1), a1 = __floats2half2_rn(t + 2, 2), a2 = __floats2half2_rn(t + 3, 3),
          a3 = __floats2half2_rn(t + 4, 4), a4 = __floats2half2_rn(t + 5, 5), a5 = __floats2half2_rn(t + 6, 6),
          a6 = __floats2half2_rn(t + 7, 7), a7 = __floats2half2_rn(t + 8, 8);
  XK_PEAK_LOOP(a0 = __hfma2(a0, m, c); a1 = __hfma2(a1, m, c); a2 = __hfma2(a2, m, c); a3 = __hfma2(a3, m, c);
               a4 = __hfma2(a4, m, c); a5 = __hfma2(a5, m, c); a6 = __hfma2(a6, m, c); a7 = __hfma2(a7, m, c);)
  const __half2 s = __hadd2(__hadd2(__hadd2(a0, a1), __hadd2(a2, a3)), __hadd2(__hadd2(a4, a5), __hadd2(a6, a7)));
  out[blockIdx.x * blockDim.x + threadIdx.x] = __low2float(s) + __high2float(s);
}

// 8 chains of 4-way byte dot products with accumulate; the byte vector (thread mod 64) + 0x01010101.
__global__ void __launch_bounds__(256) peakDp4a(int iterations, float* out) {
  const int v = static_cast<int>(threadIdx.x % 64) + 0x01010101;
  int a0 = 1, a1 = 2, a2 = 3, a3 = 4, a4 = 5, a5 = 6, a6 = 7, a7 = 8;
  XK_PEAK_LOOP(a0 = __dp4a(v, v, a0); a1 = __dp4a(v, v, a1); a2 = __dp4a(v, v, a2); a3 = __dp4a(v, v, a3);
               a4 = __dp4a(v, v, a4); a5 = __dp4a(v, v, a5); a6 = __dp4a(v, v, a6); a7 = __dp4a(v, v, a7);)
  out[blockIdx.x * blockDim.x + threadIdx.x] =
      static_cast<float>(a0) + static_cast<float>(a1) + static_cast<float>(a2) + static_cast<float>(a3) +
      static_cast<float>(a4) + static_cast<float>(a5) + static_cast<float>(a6) + static_cast<float>(a7);
}

__global__ void __launch_bounds__(256) peakDmma64(int iterations, float* out) { matrixPeak<OpDmma64>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaTf32(int iterations, float* out) { matrixPeak<OpMmaTf32>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaF16(int iterations, float* out) { matrixPeak<OpMmaF16>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaF16K8(int iterations, float* out) { matrixPeak<OpMmaF16K8>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaBf16(int iterations, float* out) { matrixPeak<OpMmaBf16>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaS8(int iterations, float* out) { matrixPeak<OpMmaS8>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaS8K16(int iterations, float* out) { matrixPeak<OpMmaS8K16>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaS4(int iterations, float* out) { matrixPeak<OpMmaS4>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaS4K32(int iterations, float* out) { matrixPeak<OpMmaS4K32>(iterations, out); }
__global__ void __launch_bounds__(256) peakMmaE4m3(int iterations, float* out) { matrixPeak<OpMmaE4m3>(iterations, out); }
__global__ void __launch_bounds__(256) peakDmma64k8(int iterations, float* out) { matrixPeak<OpDmma64K8>(iterations, out); }

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kPeakFfma32Cuda, peakFfma32, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakDfma64Cuda, peakDfma64, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakDmma64Cuda, peakDmma64, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaTf32Cuda, peakMmaTf32, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaF16Cuda, peakMmaF16, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaF16K8Cuda, peakMmaF16K8, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaBf16Cuda, peakMmaBf16, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaS8Cuda, peakMmaS8, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaS8K16Cuda, peakMmaS8K16, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaS4Cuda, peakMmaS4, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaS4K32Cuda, peakMmaS4K32, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakMmaE4m3Cuda, peakMmaE4m3, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakDmma64k8Cuda, peakDmma64k8, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakHfma2Cuda, peakHfma2, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kPeakDp4aCuda, peakDp4a, xk::PeakArgs, a.iterations, a.output)
