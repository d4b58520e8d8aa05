// XK_NVIDIA_ONLY: the warpgroup matrix instruction exists on sm_90a alone.
// The warpgroup tensor heater, built for sm_90a alone. The first four warps of a block (one
// warpgroup) stage the block's operand set in dynamic shared memory and issue m64n128k16 f16
// products (A and B from shared memory, described without swizzle) into two accumulator tiles of
// 64 registers a thread: a tile of N 256 is two such products. The extra warps work the block's
// part of the staged buffers as the register-MMA heaters' do.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/kernels/tensor_heat_device.cuh"
#include "modules/soak/kernels/tensor_heat_kernels.h"

namespace xk::cuda_kernels {
namespace {

#define XK_WGMMA_D4(i) "+f"(d[i]), "+f"(d[i + 1]), "+f"(d[i + 2]), "+f"(d[i + 3])
#define XK_WGMMA_D16(i) XK_WGMMA_D4(i), XK_WGMMA_D4(i + 4), XK_WGMMA_D4(i + 8), XK_WGMMA_D4(i + 12)
__device__ __forceinline__ void wgmma(float (&d)[64], uint64_t a, uint64_t b) {
  asm volatile(
      "wgmma.mma_async.sync.aligned.m64n128k16.f32.f16.f16"
      " {%0, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13, %14, %15,"
      " %16, %17, %18, %19, %20, %21, %22, %23, %24, %25, %26, %27, %28, %29, %30, %31,"
      " %32, %33, %34, %35, %36, %37, %38, %39, %40, %41, %42, %43, %44, %45, %46, %47,"
      " %48, %49, %50, %51, %52, %53, %54, %55, %56, %57, %58, %59, %60, %61, %62, %63}, %64, %65, 1, 1, 1, 0, 0;"
      : XK_WGMMA_D16(0), XK_WGMMA_D16(16), XK_WGMMA_D16(32), XK_WGMMA_D16(48)
      : "l"(a), "l"(b));
}
#undef XK_WGMMA_D16
#undef XK_WGMMA_D4

}  // namespace

// Per iteration and tile: 4 x max(1, mma_repeat) products of 64 x N x 16 (N = 128 or 256), the
// host's tile_n x 64 x 64 x 2 operations.
template <int N, bool PerCta>
__global__ void __launch_bounds__(256) wgmmaHeatKernel(const HbmWord* a, HbmWord* c, MmaHeatShape shape, float* sink,
                                                        const HbmWord* staged_in, HbmWord* staged_out) {
  (void)c;
  tensor_heat::flagMisaligned(sink, staged_in, staged_out);
  // Shared memory: A (64 rows of 256 bytes), then B (N rows of 256 bytes).
  constexpr uint32_t kWords = (64 + N) * 256 / 16;
  uint4* smem = reinterpret_cast<uint4*>(::xk::xk_dynamic_shared);
  const uint64_t set_words = uint64_t(shape.tiles > 0 ? shape.tiles : 0) * (64 + N) * 8;
  const HbmWord* src = a != nullptr ? a + (PerCta ? uint64_t{blockIdx.x} * set_words : 0) : nullptr;
  for (uint32_t i = threadIdx.x; i < kWords; i += blockDim.x) smem[i] = tensor_heat::operandWord(src, i, set_words);
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
  __syncthreads();
  const uint32_t warp = threadIdx.x / 32;
  if (warp >= 4) {
    tensor_heat::stagedWarp(shape, staged_in, staged_out, warp - 4, sink);
    return;
  }
  const uint32_t base = static_cast<uint32_t>(__cvta_generic_to_shared(smem));
  const uint64_t da = tensor_heat::matrixDescriptor(base, 128, 256, 0);
  const uint64_t db0 = tensor_heat::matrixDescriptor(base + 64 * 256, 128, 256, 0);
  const uint64_t db1 = tensor_heat::matrixDescriptor(base + (N == 256 ? 192 : 64) * 256, 128, 256, 0);
  const int32_t repeat = shape.mma_repeat > 1 ? shape.mma_repeat : 1;
  float d0[64], d1[64];
#pragma unroll
  for (int j = 0; j < 64; ++j) d0[j] = d1[j] = 0.0f;
  for (int32_t it = 0; it < shape.iters; ++it) {
    for (int32_t t = 0; t < shape.tiles * repeat; ++t) {
      asm volatile("wgmma.fence.sync.aligned;" ::: "memory");
      if (N == 256) {
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
      } else {
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
        wgmma(d0, da, db0);
        wgmma(d1, da, db1);
      }
      asm volatile("wgmma.commit_group.sync.aligned;" ::: "memory");
      asm volatile("wgmma.wait_group.sync.aligned 0;" ::: "memory");
    }
  }
  float sum = 0.0f;
#pragma unroll
  for (int j = 0; j < 64; ++j) sum += d0[j] + d1[j];
  tensor_heat::keep(sink, sum);
}

constexpr auto wgmmaHeat128 = wgmmaHeatKernel<128, true>;
constexpr auto wgmmaHeat256 = wgmmaHeatKernel<256, false>;

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kWgmmaHeat128Cuda, wgmmaHeat128, xk::MmaHeatArgs, a.a, a.c, a.shape, a.sink, a.staged_in,
                      a.staged_out)
XK_DEFINE_CUDA_KERNEL(kWgmmaHeat256Cuda, wgmmaHeat256, xk::MmaHeatArgs, a.a, a.c, a.shape, a.sink, a.staged_in,
                      a.staged_out)
XK_DEFINE_BODY_KERNEL(kWgmmaImageProbeCuda, wgmmaImageProbe, xk::imageProbeBody, xk::SinkArgs, xk::NoShared)
