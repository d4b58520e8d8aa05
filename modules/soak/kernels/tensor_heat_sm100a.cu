// XK_NVIDIA_ONLY: the tensor-memory matrix instructions exist on sm_100a and sm_103a alone.
// The tensor-memory heater, built for sm_100a and sm_103a alone. Warp 0 of a block allocates 256
// columns of tensor memory (the 128 x 256 f32 accumulator); the four matrix warps stage the
// block's operand set in dynamic shared memory, and the first thread issues 4 x max(1, mma_repeat)
// tcgen05.mma of M 128, N 256 (K 16 f16, or K 32 E4M3) per tile and iteration, committed to a
// shared-memory barrier that the matrix warps wait on. The extra warps work the block's part of the
// staged buffers.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/soak/kernels/tensor_heat_device.cuh"
#include "modules/soak/kernels/tensor_heat_kernels.h"

namespace xk::cuda_kernels {
namespace {

constexpr uint32_t kTmemColumns = 256;
// The instruction descriptor: f32 accumulator, A and B of format 0 (f16, or E4M3 for f8f6f4),
// N 256, M 128.
constexpr uint32_t kIdesc = 0x08400010u;
// Shared memory: the barrier (8 bytes), the tensor-memory address (4 bytes), operands from byte
// 16: A (128 rows of 256 bytes), then B (256 rows of 256 bytes).
constexpr uint32_t kOperandOffset = 16;
constexpr uint32_t kBOffset = 128 * 256;
constexpr uint32_t kOperandWords = (128 + 256) * 256 / 16;

template <bool E4m3>
__device__ __forceinline__ void tcgen05Mma(uint32_t d, uint64_t a, uint64_t b, uint32_t accumulate) {
  if constexpr (E4m3) {
    asm volatile(
        "{\n\t.reg .pred p;\n\tsetp.ne.b32 p, %4, 0;\n\t"
        "tcgen05.mma.cta_group::1.kind::f8f6f4 [%0], %1, %2, %3, p;\n\t"
        "}" ::"r"(d),
        "l"(a), "l"(b), "r"(kIdesc), "r"(accumulate));
  } else {
    asm volatile(
        "{\n\t.reg .pred p;\n\tsetp.ne.b32 p, %4, 0;\n\t"
        "tcgen05.mma.cta_group::1.kind::f16 [%0], %1, %2, %3, p;\n\t"
        "}" ::"r"(d),
        "l"(a), "l"(b), "r"(kIdesc), "r"(accumulate));
  }
}

}  // namespace

// Per iteration and tile: 4 x max(1, mma_repeat) products, the host's tile_n x 128 x Q x 2
// operations (Q 64 for f16, 128 for E4M3).
template <bool PerCta, bool E4m3>
__global__ void __launch_bounds__(384) tcgen05HeatKernel(const HbmWord* a, HbmWord* c, MmaHeatShape shape, float* sink,
                                                          const HbmWord* staged_in, HbmWord* staged_out) {
  (void)c;
  tensor_heat::flagMisaligned(sink, staged_in, staged_out);
  const uint32_t warp = threadIdx.x / 32;
  if (warp >= 4) {
    tensor_heat::stagedWarp(shape, staged_in, staged_out, warp - 4, sink);
    return;
  }
  unsigned char* smem = ::xk::xk_dynamic_shared;
  const uint32_t base = static_cast<uint32_t>(__cvta_generic_to_shared(smem));
  const uint32_t bar = base, slot = base + 8;
  if (warp == 0) {
    asm volatile("tcgen05.alloc.cta_group::1.sync.aligned.shared::cta.b32 [%0], %1;" ::"r"(slot), "r"(kTmemColumns)
                 : "memory");
    asm volatile("tcgen05.relinquish_alloc_permit.cta_group::1.sync.aligned;" ::: "memory");
  }
  if (threadIdx.x == 0) asm volatile("mbarrier.init.shared::cta.b64 [%0], 1;" ::"r"(bar) : "memory");
  const uint64_t set_words = uint64_t(shape.tiles > 0 ? shape.tiles : 0) * (128 + 256) * 8;
  const HbmWord* src = a != nullptr ? a + (PerCta ? uint64_t{blockIdx.x} * set_words : 0) : nullptr;
  uint4* words = reinterpret_cast<uint4*>(smem + kOperandOffset);
  for (uint32_t i = threadIdx.x; i < kOperandWords; i += 128) words[i] = tensor_heat::operandWord(src, i, set_words);
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
  asm volatile("tcgen05.fence::before_thread_sync;" ::: "memory");
  asm volatile("bar.sync 1, 128;" ::: "memory");
  asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
  const uint32_t tmem = *reinterpret_cast<volatile uint32_t*>(smem + 8);
  const uint64_t da = tensor_heat::matrixDescriptor(base + kOperandOffset, 128, 256, 1);
  const uint64_t db = tensor_heat::matrixDescriptor(base + kOperandOffset + kBOffset, 128, 256, 1);
  const int32_t per_iteration = shape.tiles * (shape.mma_repeat > 1 ? shape.mma_repeat : 1);
  uint32_t phase = 0;
  for (int32_t it = 0; it < shape.iters; ++it) {
    for (int32_t t = 0; t < per_iteration; ++t) {
      if (threadIdx.x == 0) {
#pragma unroll
        for (int k = 0; k < 4; ++k) tcgen05Mma<E4m3>(tmem, da, db, it > 0 || t > 0 || k > 0 ? 1u : 0u);
        asm volatile("tcgen05.commit.cta_group::1.mbarrier::arrive::one.shared::cluster.b64 [%0];" ::"r"(bar)
                     : "memory");
      }
      asm volatile(
          "{\n\t.reg .pred done;\n\t"
          "wait_%=:\n\t"
          "mbarrier.try_wait.parity.shared::cta.b64 done, [%0], %1;\n\t"
          "@!done bra wait_%=;\n\t"
          "}" ::"r"(bar),
          "r"(phase)
          : "memory");
      phase ^= 1u;
      asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
    }
  }
  uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  asm volatile("tcgen05.ld.sync.aligned.32x32b.x4.b32 {%0, %1, %2, %3}, [%4];"
               : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3)
               : "r"(tmem + ((warp * 32) << 16))
               : "memory");
  asm volatile("tcgen05.wait::ld.sync.aligned;" ::: "memory");
  tensor_heat::keep(sink, __uint_as_float(r0) + __uint_as_float(r1) + __uint_as_float(r2) + __uint_as_float(r3));
  asm volatile("tcgen05.fence::before_thread_sync;" ::: "memory");
  asm volatile("bar.sync 1, 128;" ::: "memory");
  if (warp == 0) {
    asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
    asm volatile("tcgen05.dealloc.cta_group::1.sync.aligned.b32 %0, %1;" ::"r"(tmem), "r"(kTmemColumns) : "memory");
  }
}

constexpr auto tcgen05HeatTF = tcgen05HeatKernel<true, false>;
constexpr auto tcgen05HeatFF = tcgen05HeatKernel<false, false>;
constexpr auto tcgen05HeatFT = tcgen05HeatKernel<false, true>;

}  // namespace xk::cuda_kernels

#define XK_TCGEN05_HEAT(ops, kernel) \
  XK_DEFINE_CUDA_KERNEL(ops, kernel, xk::MmaHeatArgs, a.a, a.c, a.shape, a.sink, a.staged_in, a.staged_out)
XK_TCGEN05_HEAT(kTcgen05HeatTFCuda, tcgen05HeatTF)
XK_TCGEN05_HEAT(kTcgen05HeatFFCuda, tcgen05HeatFF)
XK_TCGEN05_HEAT(kTcgen05HeatFTCuda, tcgen05HeatFT)
XK_DEFINE_BODY_KERNEL(kTcgen05ImageProbeCuda, tcgen05ImageProbe, xk::imageProbeBody, xk::SinkArgs, xk::NoShared)
