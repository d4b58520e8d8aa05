// XK_NVIDIA_ONLY: the block-scaled warp matrix instructions exist on the 12.x family alone.
// blockScaledPeak: the block-scaled peak-rate kernels of 12.x parts, built for sm_120f alone.
// Each warp keeps 8 accumulator fragments and issues the block-scaled mma.sync once per fragment
// and iteration, with constant operands and scale factors of 1; the loop is unrolled 16 times with
// a remainder loop. Each thread stores the sum of its accumulators.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/common/peak_device.cuh"
#include "modules/silicon/peak_kernels.h"

namespace xk::cuda_kernels {
namespace {

// One block-scaled mma.sync of `shape_kind_types` accumulating into d, with the scale factors sa
// and sb.
#define XK_BLOCK_SCALED_MMA(shape_kind_types)                                                               \
  asm volatile("mma.sync.aligned." shape_kind_types                                                         \
               " {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, {%0, %1, %2, %3}, %10, {0, 0}, %11, {0, 0};" \
               : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])                                             \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(sa), "r"(sb))

template <int K>
struct BlockScaled;

// mxfp8: e4m3 operands with ue8m0 scales per 32 elements.
template <>
struct BlockScaled<31> {
  static constexpr uint32_t kOperand = 0x38383838u;
  static constexpr uint32_t kScale = 0x7F7F7F7Fu;
  __device__ static void mma(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], uint32_t sa, uint32_t sb) {
    XK_BLOCK_SCALED_MMA("m16n8k32.row.col.kind::mxf8f6f4.block_scale.scale_vec::1X.f32.e4m3.e4m3.f32.ue8m0");
  }
};

// mxfp6: e3m2 operands with ue8m0 scales per 32 elements.
template <>
struct BlockScaled<32> {
  static constexpr uint32_t kOperand = 0x0C0C0C0Cu;
  static constexpr uint32_t kScale = 0x7F7F7F7Fu;
  __device__ static void mma(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], uint32_t sa, uint32_t sb) {
    XK_BLOCK_SCALED_MMA("m16n8k32.row.col.kind::mxf8f6f4.block_scale.scale_vec::1X.f32.e3m2.e3m2.f32.ue8m0");
  }
};

// mxfp4: e2m1 operands with ue8m0 scales per 32 elements.
template <>
struct BlockScaled<33> {
  static constexpr uint32_t kOperand = 0x22222222u;
  static constexpr uint32_t kScale = 0x7F7F7F7Fu;
  __device__ static void mma(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], uint32_t sa, uint32_t sb) {
    XK_BLOCK_SCALED_MMA("m16n8k64.row.col.kind::mxf4.block_scale.scale_vec::2X.f32.e2m1.e2m1.f32.ue8m0");
  }
};

// nvfp4: e2m1 operands with ue4m3 scales per 16 elements.
template <>
struct BlockScaled<34> {
  static constexpr uint32_t kOperand = 0x22222222u;
  static constexpr uint32_t kScale = 0x38383838u;
  __device__ static void mma(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], uint32_t sa, uint32_t sb) {
    XK_BLOCK_SCALED_MMA("m16n8k64.row.col.kind::mxf4nvf4.block_scale.scale_vec::4X.f32.e2m1.e2m1.f32.ue4m3");
  }
};

#undef XK_BLOCK_SCALED_MMA

}  // namespace

template <int K>
__global__ void __launch_bounds__(256) blockScaledPeak(int iterations, float* out) {
  using Op = BlockScaled<K>;
  const uint32_t a[4] = {Op::kOperand, Op::kOperand ^ (threadIdx.x & 1u), Op::kOperand, Op::kOperand};
  const uint32_t b[2] = {Op::kOperand, Op::kOperand ^ ((threadIdx.x >> 1) & 1u)};
  float d[8][4];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
#pragma unroll
    for (int j = 0; j < 4; ++j) d[k][j] = static_cast<float>(k + 1);
  }
  XK_PEAK_LOOP(iterations, _Pragma("unroll") for (int k = 0; k < 8; ++k) Op::mma(d[k], a, b, Op::kScale, Op::kScale);)
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < 8; ++k) {
#pragma unroll
    for (int j = 0; j < 4; ++j) sum += d[k][j];
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kBlockScaledPeak31Cuda, blockScaledPeak<31>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kBlockScaledPeak32Cuda, blockScaledPeak<32>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kBlockScaledPeak33Cuda, blockScaledPeak<33>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kBlockScaledPeak34Cuda, blockScaledPeak<34>, xk::PeakArgs, a.iterations, a.output)
