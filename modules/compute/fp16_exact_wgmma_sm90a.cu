// XK_NVIDIA_ONLY: the warpgroup matrix instruction exists on sm_90a alone.
// fp16ExactWgmma: the exact FP16 product with the Hopper warpgroup instruction, built for sm_90a
// alone. One 128-thread warpgroup computes a 64 x 8 tile of C (row-major) with
// wgmma.m64n8k16.f32.f16.f16 in ascending k from +0: A comes from registers in the m16n8k16
// fragment layout (warp w holds rows 16w .. 16w + 15), B from shared memory, staged for every k
// step as two 8 x 8 core matrices in the K-major layout without swizzle.
#include "hal/runtime/cuda_kernel.cuh"
#include "modules/compute/fp16_exact_kernels.h"

namespace xk::cuda_kernels {
namespace {

// The shared-memory matrix descriptor: start address, leading (K) and stride (N) byte offsets,
// each in units of 16 bytes; no swizzle.
__device__ __forceinline__ uint64_t matrixDescriptor(const void* smem, uint32_t leading, uint32_t stride) {
  const uint32_t addr = static_cast<uint32_t>(__cvta_generic_to_shared(smem));
  return uint64_t((addr & 0x3FFFFu) >> 4) | (uint64_t(leading >> 4) << 16) | (uint64_t(stride >> 4) << 32);
}

__device__ __forceinline__ uint32_t packedPair(const uint16_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 16);
}

}  // namespace

__global__ void __launch_bounds__(128) fp16ExactWgmma(const uint16_t* a, const uint16_t* bt, float* c, int n) {
  __shared__ __align__(128) uint16_t b_tile[16 * 8];
  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid >> 5, lane = tid & 31, group = lane >> 2, tig = lane & 3;
  const size_t un = static_cast<size_t>(n);
  const size_t i0 = size_t{blockIdx.y} * 64 + static_cast<size_t>(warp) * 16;
  const size_t j0 = size_t{blockIdx.x} * 8;
  // The element of the B tile this thread stages: column tid / 16, k tid % 16, placed in core
  // matrix k / 8 at row (column) and position k % 8.
  const int b_col = tid >> 4, b_k = tid & 15;
  uint16_t* b_slot = &b_tile[((b_k >> 3) * 8 + b_col) * 8 + (b_k & 7)];
  const uint64_t desc = matrixDescriptor(b_tile, 128, 256);
  float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f;
  for (size_t k0 = 0; k0 < un; k0 += 16) {
    *b_slot = bt[(j0 + static_cast<size_t>(b_col)) * un + k0 + static_cast<size_t>(b_k)];
    asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
    __syncthreads();
    const size_t k = k0 + static_cast<size_t>(tig) * 2;
    const uint32_t a0 = packedPair(&a[(i0 + group) * un + k]);
    const uint32_t a1 = packedPair(&a[(i0 + group + 8) * un + k]);
    const uint32_t a2 = packedPair(&a[(i0 + group) * un + k + 8]);
    const uint32_t a3 = packedPair(&a[(i0 + group + 8) * un + k + 8]);
    asm volatile("wgmma.fence.sync.aligned;" ::: "memory");
    asm volatile(
        "wgmma.mma_async.sync.aligned.m64n8k16.f32.f16.f16 {%0, %1, %2, %3}, {%4, %5, %6, %7}, %8, 1, 1, 1, 0;"
        : "+f"(d0), "+f"(d1), "+f"(d2), "+f"(d3)
        : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "l"(desc)
        : "memory");
    asm volatile("wgmma.commit_group.sync.aligned;" ::: "memory");
    asm volatile("wgmma.wait_group.sync.aligned 0;" ::: "memory");
    __syncthreads();
  }
  const size_t col = j0 + static_cast<size_t>(tig) * 2;
  c[(i0 + group) * un + col] = d0;
  c[(i0 + group) * un + col + 1] = d1;
  c[(i0 + group + 8) * un + col] = d2;
  c[(i0 + group + 8) * un + col + 1] = d3;
}

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kFp16ExactWgmmaCuda, fp16ExactWgmma, xk::Fp16WgmmaArgs, a.a, a.bt, a.c, a.n)
