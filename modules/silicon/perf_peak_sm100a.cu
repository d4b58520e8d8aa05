// XK_NVIDIA_ONLY: the tensor-memory matrix instructions exist on sm_100a and sm_103a alone.
// tcgen05Peak: the Blackwell data-centre peak-rate kernels, built for sm_100a and sm_103a alone.
// One 128-thread block per SM allocates 256 columns of tensor memory (the 128 x N f32 or s32
// accumulator, then the scale factors of the block-scaled kinds), stages a constant operand pattern
// in its dynamic shared memory, and its first thread issues 8 tcgen05.mma per iteration (A and B
// from shared memory, described without swizzle), committed to a shared-memory barrier that the
// whole block waits on before the next iteration. Each thread then loads its row of the
// accumulator and stores the sum of four of its words.
#include <cstdint>

#include "hal/runtime/cuda_kernel.cuh"
#include "modules/silicon/peak_kernels.h"

namespace xk::cuda_kernels {
namespace {

constexpr uint32_t kTmemColumns = 256;
// Shared memory: the barrier (8 bytes), the tensor-memory address (4 bytes), then operands from
// byte 16: A at 16, B 8 KiB further.
constexpr uint32_t kOperandOffset = 16;
constexpr uint32_t kBOffset = 8192;

// The shared-memory matrix descriptor of sm_100: start address, leading and stride byte offsets in
// units of 16 bytes, the fixed version bits 46..47 = 1, no swizzle.
__device__ __forceinline__ uint64_t matrixDescriptor(uint32_t smem_addr, uint32_t leading, uint32_t stride) {
  return uint64_t((smem_addr & 0x3FFFFu) >> 4) | (uint64_t(leading >> 4) << 16) | (uint64_t(stride >> 4) << 32) |
         (uint64_t(1) << 46);
}

// One tcgen05.mma of `kind` into the tensor memory at d, A and B from their descriptors,
// accumulating unless `accumulate` is 0; the block-scaled kinds also read their scale factors from
// the tensor memory at scale_a and scale_b.
#define XK_TCGEN05_MMA(kind)                                             \
  asm volatile(                                                          \
      "{\n\t.reg .pred p;\n\tsetp.ne.b32 p, %4, 0;\n\t"                  \
      "tcgen05.mma.cta_group::1.kind::" kind " [%0], %1, %2, %3, p;\n\t" \
      "}" ::"r"(d), "l"(a), "l"(b), "r"(kIdesc), "r"(accumulate))
#define XK_TCGEN05_MMA_SCALED(kind)                                                  \
  asm volatile(                                                                      \
      "{\n\t.reg .pred p;\n\tsetp.ne.b32 p, %6, 0;\n\t"                              \
      "tcgen05.mma.cta_group::1.kind::" kind " [%0], %1, %2, %3, [%4], [%5], p;\n\t" \
      "}" ::"r"(d), "l"(a), "l"(b), "r"(kIdesc), "r"(scale_a), "r"(scale_b), "r"(accumulate))

template <int K>
struct Tcgen05;

// tf32: M 128, N 64.
template <>
struct Tcgen05<20> {
  static constexpr uint32_t kIdesc = 0x08100910u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA("tf32");
  }
};

// fp16: M 128, N 128.
template <>
struct Tcgen05<21> {
  static constexpr uint32_t kIdesc = 0x08200010u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA("f16");
  }
};

// bf16: M 128, N 128.
template <>
struct Tcgen05<22> {
  static constexpr uint32_t kIdesc = 0x08200490u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA("f16");
  }
};

// fp8 e4m3: M 128, N 128.
template <>
struct Tcgen05<23> {
  static constexpr uint32_t kIdesc = 0x08200010u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA("f8f6f4");
  }
};

// int8: M 128, N 128; sm_100a alone.
template <>
struct Tcgen05<24> {
  static constexpr uint32_t kIdesc = 0x082004A0u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
#if __CUDA_ARCH__ == 1000
    XK_TCGEN05_MMA("i8");
#else
    (void)d, (void)a, (void)b, (void)accumulate, (void)kIdesc;
    __trap();  // 10.3 parts have no int8 form; their plan measures int8 with mma.sync
#endif
  }
};

// mxfp8 (e4m3, ue8m0 scales): M 128, N 128.
template <>
struct Tcgen05<25> {
  static constexpr uint32_t kIdesc = 0x08A00010u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf8f6f4.block_scale");
  }
};

// mxfp6 (e3m2, ue8m0 scales): M 128, N 128.
template <>
struct Tcgen05<26> {
  static constexpr uint32_t kIdesc = 0x08A01210u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf8f6f4.block_scale");
  }
};

// mxfp4 (e2m1, ue8m0 scales): M 128, N 128.
template <>
struct Tcgen05<27> {
  static constexpr uint32_t kIdesc = 0x08A00490u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf4.block_scale");
  }
};

// nvfp4 (e2m1, ue4m3 scales): M 128, N 128.
template <>
struct Tcgen05<28> {
  static constexpr uint32_t kIdesc = 0x08200490u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf4nvf4.block_scale.scale_vec::4X");
  }
};

// mxfp4 on 10.3 parts: M 128, N 96.
template <>
struct Tcgen05<29> {
  static constexpr uint32_t kIdesc = 0x08980490u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf4.block_scale");
  }
};

// nvfp4 on 10.3 parts: M 128, N 96.
template <>
struct Tcgen05<30> {
  static constexpr uint32_t kIdesc = 0x08180490u;
  __device__ static void mma(uint32_t d, uint64_t a, uint64_t b, uint32_t scale_a, uint32_t scale_b, uint32_t accumulate) {
    (void)scale_a, (void)scale_b;
    XK_TCGEN05_MMA_SCALED("mxf4nvf4.block_scale.scale_vec::4X");
  }
};

#undef XK_TCGEN05_MMA
#undef XK_TCGEN05_MMA_SCALED

}  // namespace

template <int K>
__global__ void __launch_bounds__(128) tcgen05Peak(int iterations, float* out) {
  using Op = Tcgen05<K>;
  unsigned char* smem = ::xk::xk_dynamic_shared;
  const uint32_t base = static_cast<uint32_t>(__cvta_generic_to_shared(smem));
  const uint32_t bar = base, slot = base + 8;
  const uint32_t warp = threadIdx.x / 32;
  if (warp == 0) {
    asm volatile("tcgen05.alloc.cta_group::1.sync.aligned.shared::cta.b32 [%0], %1;" ::"r"(slot), "r"(kTmemColumns)
                 : "memory");
    asm volatile("tcgen05.relinquish_alloc_permit.cta_group::1.sync.aligned;" ::: "memory");
  }
  if (threadIdx.x == 0) asm volatile("mbarrier.init.shared::cta.b64 [%0], 1;" ::"r"(bar) : "memory");
  // 0x38383838 reads as e4m3 ones, small halves and tf32 values, int8 bytes and e2m1 pairs.
  uint32_t* words = reinterpret_cast<uint32_t*>(smem + kOperandOffset);
  constexpr bool kSmallTiles = K == static_cast<int>(PeakKernel::tcgen05Tf32) ||
                               K == static_cast<int>(PeakKernel::tcgen05Mxfp4Sm103) ||
                               K == static_cast<int>(PeakKernel::tcgen05Nvfp4Sm103);
  const uint32_t operand_words = (kSmallTiles ? 32768u : 49152u) / 4;
  for (uint32_t i = threadIdx.x; i < operand_words; i += 128) words[i] = 0x38383838u;
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
  asm volatile("tcgen05.fence::before_thread_sync;" ::: "memory");
  __syncthreads();
  asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
  const uint32_t tmem = *reinterpret_cast<volatile uint32_t*>(smem + 8);
  const uint64_t a = matrixDescriptor(base + kOperandOffset, 128, 256);
  const uint64_t b = matrixDescriptor(base + kOperandOffset + kBOffset, 128, 256);
  const uint32_t scale_a = tmem + 128, scale_b = tmem + 192;
  for (int i = 0; i < iterations; ++i) {
    if (threadIdx.x == 0) {
#pragma unroll
      for (int k = 0; k < 8; ++k) Op::mma(tmem, a, b, scale_a, scale_b, i > 0 || k > 0 ? 1u : 0u);
      asm volatile("tcgen05.commit.cta_group::1.mbarrier::arrive::one.shared::cluster.b64 [%0];" ::"r"(bar)
                   : "memory");
    }
    asm volatile(
        "{\n\t.reg .pred done;\n\t"
        "wait_%=:\n\t"
        "mbarrier.try_wait.parity.shared::cta.b64 done, [%0], %1;\n\t"
        "@!done bra wait_%=;\n\t"
        "}" ::"r"(bar),
        "r"(static_cast<uint32_t>(i) & 1u)
        : "memory");
    asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
  }
  uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  asm volatile("tcgen05.ld.sync.aligned.32x32b.x4.b32 {%0, %1, %2, %3}, [%4];"
               : "=r"(r0), "=r"(r1), "=r"(r2), "=r"(r3)
               : "r"(tmem + ((warp * 32) << 16))
               : "memory");
  asm volatile("tcgen05.wait::ld.sync.aligned;" ::: "memory");
  const bool integer = K == static_cast<int>(PeakKernel::tcgen05S8);
  float sum = 0.0f;
  for (uint32_t w : {r0, r1, r2, r3}) sum += integer ? static_cast<float>(static_cast<int32_t>(w)) : __uint_as_float(w);
  out[blockIdx.x * blockDim.x + threadIdx.x] = iterations >= 1 ? sum : 1.0f;
  asm volatile("tcgen05.fence::before_thread_sync;" ::: "memory");
  __syncthreads();
  if (warp == 0) {
    asm volatile("tcgen05.fence::after_thread_sync;" ::: "memory");
    asm volatile("tcgen05.dealloc.cta_group::1.sync.aligned.b32 %0, %1;" ::"r"(tmem), "r"(kTmemColumns) : "memory");
  }
}

}  // namespace xk::cuda_kernels

XK_DEFINE_CUDA_KERNEL(kTcgen05Peak20Cuda, tcgen05Peak<20>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak21Cuda, tcgen05Peak<21>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak22Cuda, tcgen05Peak<22>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak23Cuda, tcgen05Peak<23>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak24Cuda, tcgen05Peak<24>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak25Cuda, tcgen05Peak<25>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak26Cuda, tcgen05Peak<26>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak27Cuda, tcgen05Peak<27>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak28Cuda, tcgen05Peak<28>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak29Cuda, tcgen05Peak<29>, xk::PeakArgs, a.iterations, a.output)
XK_DEFINE_CUDA_KERNEL(kTcgen05Peak30Cuda, tcgen05Peak<30>, xk::PeakArgs, a.iterations, a.output)
