// XK_NVIDIA_ONLY: the warpgroup matrix instruction exists on sm_90a alone.
// wgmmaPeak: the Hopper warpgroup peak-rate kernels, built for sm_90a alone. One 128-thread
// warpgroup per block stages a constant operand pattern in its 40960 bytes of dynamic shared
// memory, then issues 8 wgmma m64n128 instructions per iteration (A and B from shared memory,
// described without swizzle) into two accumulator tiles of 64 registers per thread, and waits for
// them before the next iteration. Each thread stores the sum of its accumulators.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/peak_kernels.h"

namespace xk::cuda_kernels {
namespace {

template <int K>
using WgmmaAcc = std::conditional_t<K == static_cast<int>(PeakKernel::wgmmaS8), int32_t, float>;

// The shared-memory matrix descriptor: start address, leading (K) and stride (M or N) byte offsets,
// each in units of 16 bytes; no swizzle.
__device__ __forceinline__ uint64_t matrixDescriptor(const void* smem, uint32_t leading, uint32_t stride) {
  const uint32_t addr = static_cast<uint32_t>(__cvta_generic_to_shared(smem));
  return uint64_t((addr & 0x3FFFFu) >> 4) | (uint64_t(leading >> 4) << 16) | (uint64_t(stride >> 4) << 32);
}

template <int K>
__device__ __forceinline__ void wgmma(WgmmaAcc<K> (&d)[64], uint64_t a, uint64_t b);

// One wgmma of `shape_types` with `tail` (its scale and transpose immediates) into the 64
// accumulator registers of `d`, whose constraint is `acc` ("+f" or "+r"), from the descriptors.
#define XK_WGMMA_D4(acc, i) acc(d[i]), acc(d[i + 1]), acc(d[i + 2]), acc(d[i + 3])
#define XK_WGMMA_D16(acc, i) \
  XK_WGMMA_D4(acc, i), XK_WGMMA_D4(acc, i + 4), XK_WGMMA_D4(acc, i + 8), XK_WGMMA_D4(acc, i + 12)
#define XK_WGMMA(shape_types, tail, acc)                                                                               \
  asm volatile("wgmma.mma_async.sync.aligned." shape_types                                                             \
               " {%0, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13, %14, %15,"                               \
               " %16, %17, %18, %19, %20, %21, %22, %23, %24, %25, %26, %27, %28, %29, %30, %31,"                      \
               " %32, %33, %34, %35, %36, %37, %38, %39, %40, %41, %42, %43, %44, %45, %46, %47,"                      \
               " %48, %49, %50, %51, %52, %53, %54, %55, %56, %57, %58, %59, %60, %61, %62, %63}, %64, %65, " tail ";" \
               : XK_WGMMA_D16(acc, 0), XK_WGMMA_D16(acc, 16), XK_WGMMA_D16(acc, 32), XK_WGMMA_D16(acc, 48)             \
               : "l"(a), "l"(b))

template <>
__device__ __forceinline__ void wgmma<15>(WgmmaAcc<15> (&d)[64], uint64_t a, uint64_t b) {
  XK_WGMMA("m64n128k8.f32.tf32.tf32", "1, 1, 1", "+f");
}

template <>
__device__ __forceinline__ void wgmma<16>(WgmmaAcc<16> (&d)[64], uint64_t a, uint64_t b) {
  XK_WGMMA("m64n128k16.f32.f16.f16", "1, 1, 1, 0, 0", "+f");
}

template <>
__device__ __forceinline__ void wgmma<17>(WgmmaAcc<17> (&d)[64], uint64_t a, uint64_t b) {
  XK_WGMMA("m64n128k16.f32.bf16.bf16", "1, 1, 1, 0, 0", "+f");
}

template <>
__device__ __forceinline__ void wgmma<18>(WgmmaAcc<18> (&d)[64], uint64_t a, uint64_t b) {
  XK_WGMMA("m64n128k32.f32.e4m3.e4m3", "1, 1, 1", "+f");
}

template <>
__device__ __forceinline__ void wgmma<19>(WgmmaAcc<19> (&d)[64], uint64_t a, uint64_t b) {
  XK_WGMMA("m64n128k32.s32.s8.s8", "1", "+r");
}

#undef XK_WGMMA
#undef XK_WGMMA_D16
#undef XK_WGMMA_D4

}  // namespace

template <int K>
__global__ void __launch_bounds__(128) wgmmaPeak(int iterations, int, float* out) {
  // Operands: 0x3C003C00 reads as halves of 1, as small bf16, tf32 and e4m3 values and as int8
  // bytes; A takes the first 2 KiB (64 rows), B the 4 KiB from 4096 (128 columns).
  uint32_t* words = reinterpret_cast<uint32_t*>(::xk::xk_dynamic_shared);
  for (uint32_t i = threadIdx.x; i < 40960 / 4; i += 128) words[i] = 0x3C003C00u;
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
  __syncthreads();
  const uint64_t a = matrixDescriptor(::xk::xk_dynamic_shared, 128, 256);
  const uint64_t b = matrixDescriptor(::xk::xk_dynamic_shared + 4096, 128, 256);
  WgmmaAcc<K> d0[64], d1[64];
#pragma unroll
  for (int j = 0; j < 64; ++j) {
    d0[j] = WgmmaAcc<K>(1);
    d1[j] = WgmmaAcc<K>(2);
  }
  for (int i = 0; i < iterations; ++i) {
    asm volatile("wgmma.fence.sync.aligned;" ::: "memory");
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      wgmma<K>(d0, a, b);
      wgmma<K>(d1, a, b);
    }
    asm volatile("wgmma.commit_group.sync.aligned;" ::: "memory");
    asm volatile("wgmma.wait_group.sync.aligned 0;" ::: "memory");
  }
  float sum = 0.0f;
#pragma unroll
  for (int j = 0; j < 64; ++j) sum += static_cast<float>(d0[j]) + static_cast<float>(d1[j]);
  out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kWgmmaPeak15Cuda, wgmmaPeak<15>, xk::PeakArgs, a.iterations, 0, a.output)
XK_DEFINE_CUDA_KERNEL(kWgmmaPeak16Cuda, wgmmaPeak<16>, xk::PeakArgs, a.iterations, 0, a.output)
XK_DEFINE_CUDA_KERNEL(kWgmmaPeak17Cuda, wgmmaPeak<17>, xk::PeakArgs, a.iterations, 0, a.output)
XK_DEFINE_CUDA_KERNEL(kWgmmaPeak18Cuda, wgmmaPeak<18>, xk::PeakArgs, a.iterations, 0, a.output)
XK_DEFINE_CUDA_KERNEL(kWgmmaPeak19Cuda, wgmmaPeak<19>, xk::PeakArgs, a.iterations, 0, a.output)
