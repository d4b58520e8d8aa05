// XK_NVIDIA_ONLY: the warp matrix instructions and the packed FMA forms have no AMD form here.
// The portable peak-rate kernels, built for every architecture of the build. Each thread (FMA
// kernels) or warp (matrix kernels) keeps 8 independent accumulators and issues its instruction
// once per accumulator and iteration; the loop is unrolled 16 times with a remainder loop, and
// the operands never change. A matrix instruction the architecture lacks traps (the plan never
// selects it there); the int4 kernels return at once on the 10.x and 12.x architectures, which
// the plan never gives them, so a stray launch leaves no output for the warm-up check to see.
#include <cstdint>
#include <utility>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/peak_device.cuh"
#include "modules/silicon/peak_kernels.h"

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

// The operands of a matrix instruction, on every architecture unless the instruction says
// otherwise: kA words of A from NearOne and kB words of B from Small, each of the thread hash of h
// plus its index (B's from h + 16).
template <class T, int NA, int NB, auto NearOne, auto Small>
struct Operands {
  using In = T;
  static constexpr int kA = NA, kB = NB;
  __device__ static constexpr bool available() {
    return true;
  }
  __device__ static void fill(In (&a)[kA], In (&b)[kB], uint32_t h) {
    fillWords(a, b, h, std::make_integer_sequence<uint32_t, kA>(), std::make_integer_sequence<uint32_t, kB>());
  }

 private:
  template <uint32_t... I, uint32_t... J>
  __device__ static void fillWords(In (&a)[kA], In (&b)[kB], uint32_t h, std::integer_sequence<uint32_t, I...>,
                                   std::integer_sequence<uint32_t, J...>) {
    ((a[I] = NearOne(threadHash(h + I))), ...);
    ((b[J] = Small(threadHash(h + 16 + J))), ...);
  }
};

// An mma.sync of `shape_types` accumulating into d: A of 4 registers and B of 2 (A4B2), or one of
// each (A1B1); `acc` is the accumulators' constraint and `in` the operands'.
#define XK_PEAK_MMA_A4B2(shape_types, acc, in)                                                          \
  asm volatile("mma.sync.aligned." shape_types " {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%0,%1,%2,%3};" \
               : acc(d[0]), acc(d[1]), acc(d[2]), acc(d[3])                                             \
               : in(a[0]), in(a[1]), in(a[2]), in(a[3]), in(b[0]), in(b[1]))
#define XK_PEAK_MMA_A1B1(shape_types, acc, in)                                  \
  asm volatile("mma.sync.aligned." shape_types " {%0,%1}, {%2}, {%3}, {%0,%1};" \
               : acc(d[0]), acc(d[1])                                           \
               : in(a[0]), in(b[0]))

// m8n8k4 f64.
struct OpDmma64 : Operands<double, 1, 1, dNearOne, dSmall> {
  using Acc = double;
  static constexpr int kD = 2;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A1B1("m8n8k4.row.col.f64.f64.f64.f64", "+d", "d");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 tf32, f32 accumulate.
struct OpMmaTf32 : Operands<uint32_t, 4, 2, tf32NearOne, tf32Small> {
  using Acc = float;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A4B2("m16n8k8.row.col.f32.tf32.tf32.f32", "+f", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k16 f16, f32 accumulate.
struct OpMmaF16 : Operands<uint32_t, 4, 2, halvesNearOne, halvesSmall> {
  using Acc = float;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A4B2("m16n8k16.row.col.f32.f16.f16.f32", "+f", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 f16, f32 accumulate.
struct OpMmaF16K8 : Operands<uint32_t, 2, 1, halvesNearOne, halvesSmall> {
  using Acc = float;
  static constexpr int kD = 4;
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
struct OpMmaBf16 : Operands<uint32_t, 4, 2, bf16NearOne, bf16Small> {
  using Acc = float;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A4B2("m16n8k16.row.col.f32.bf16.bf16.f32", "+f", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k32 s8, s32 accumulate.
struct OpMmaS8 : Operands<uint32_t, 4, 2, smallBytes, smallBytes> {
  using Acc = int32_t;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A4B2("m16n8k32.row.col.s32.s8.s8.s32", "+r", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m8n8k16 s8, s32 accumulate.
struct OpMmaS8K16 : Operands<uint32_t, 1, 1, smallBytes, smallBytes> {
  using Acc = int32_t;
  static constexpr int kD = 2;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 750
    XK_PEAK_MMA_A1B1("m8n8k16.row.col.s32.s8.s8.s32", "+r", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k64 s4, s32 accumulate.
struct OpMmaS4 : Operands<uint32_t, 4, 2, anyBits, anyBits> {
  using Acc = int32_t;
  static constexpr int kD = 4;
  __device__ static constexpr bool available() {
#if __CUDA_ARCH__ >= 1000
    return false;
#else
    return true;
#endif
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 800
    XK_PEAK_MMA_A4B2("m16n8k64.row.col.s32.s4.s4.s32", "+r", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m8n8k32 s4, s32 accumulate.
struct OpMmaS4K32 : Operands<uint32_t, 1, 1, anyBits, anyBits> {
  using Acc = int32_t;
  static constexpr int kD = 2;
  __device__ static constexpr bool available() {
#if __CUDA_ARCH__ >= 1000
    return false;
#else
    return true;
#endif
  }
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 750
    XK_PEAK_MMA_A1B1("m8n8k32.row.col.s32.s4.s4.s32", "+r", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k32 e4m3, f32 accumulate.
struct OpMmaE4m3 : Operands<uint32_t, 4, 2, e4m3NearOne, e4m3Small> {
  using Acc = float;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 890
    XK_PEAK_MMA_A4B2("m16n8k32.row.col.f32.e4m3.e4m3.f32", "+f", "r");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

// m16n8k8 f64.
struct OpDmma64K8 : Operands<double, 4, 2, dNearOne, dSmall> {
  using Acc = double;
  static constexpr int kD = 4;
  __device__ static void mma(Acc (&d)[kD], const In (&a)[kA], const In (&b)[kB]) {
#if __CUDA_ARCH__ >= 900
    XK_PEAK_MMA_A4B2("m16n8k8.row.col.f64.f64.f64.f64", "+d", "d");
#else
    (void)d, (void)a, (void)b;
    __trap();
#endif
  }
};

#undef XK_PEAK_MMA_A4B2
#undef XK_PEAK_MMA_A1B1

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
  XK_PEAK_LOOP(iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) Op::mma(d[k], a, b);)
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < 8; ++k) {
#pragma unroll
    for (int j = 0; j < Op::kD; ++j) sum += static_cast<float>(d[k][j]);
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

}  // namespace

__global__ void __launch_bounds__(256) peakFfma32(int iterations, float* out) { peak::fma32(iterations, out); }
__global__ void __launch_bounds__(256) peakDfma64(int iterations, float* out) { peak::fma64(iterations, out); }
__global__ void __launch_bounds__(256) peakHfma2(int iterations, float* out) { peak::hfma2(iterations, out); }

// 8 chains of 4-way byte dot products with accumulate; the byte vector (thread mod 64) + 0x01010101.
__global__ void __launch_bounds__(256) peakDp4a(int iterations, float* out) {
  const int v = static_cast<int>(threadIdx.x % 64) + 0x01010101;
  int a0 = 1, a1 = 2, a2 = 3, a3 = 4, a4 = 5, a5 = 6, a6 = 7, a7 = 8;
  XK_PEAK_LOOP(iterations, a0 = __dp4a(v, v, a0); a1 = __dp4a(v, v, a1); a2 = __dp4a(v, v, a2);
               a3 = __dp4a(v, v, a3); a4 = __dp4a(v, v, a4); a5 = __dp4a(v, v, a5); a6 = __dp4a(v, v, a6);
               a7 = __dp4a(v, v, a7);)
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
