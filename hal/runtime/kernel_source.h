// One kernel source for the card and the simulated card.
//
// A kernel is written once, as a body: a function template over the thread type, in a header that
// both compilers include. nvcc instantiates it with `DeviceThread` (below) inside a `__global__`;
// the host compiler instantiates it with `KernelThread` (gpu_kernel.h), which the simulated card
// runs. Nothing else of the kernel is written twice.
//
//   // fill_kernel.h (both compilers):
//   struct FillArgs { uint32_t* out; uint32_t n; uint32_t v; };
//   struct FillShared { uint32_t staged[256]; };   // trivially constructible; or xk::NoShared
//   template <class Thread>
//   XK_HD void fillBody(Thread& t, const FillArgs& a) {
//     FillShared& s = *t.template shared<FillShared>();
//     ...
//   }
//   extern const xk::KernelInfo kFillKernel;
//
//   // fill_kernel.cu (nvcc):
//   XK_DEFINE_BODY_KERNEL(kFillKernelCuda, fillKernel, fillBody, xk::FillArgs, xk::FillShared)
//
//   // fill_kernel.cpp (host compiler):
//   XK_DECLARE_CUDA_KERNEL(kFillKernelCuda)
//   const xk::KernelInfo kFillKernel = xk::makeBodyKernel<FillArgs, FillShared, &fillBody<xk::KernelThread>>(
//       "fillKernel", XK_CUDA_KERNEL(kFillKernelCuda), traits, output);
//
// Rules every body follows, so that it computes the same bits on both sides:
// - The body reaches the hardware only through `t`: indices (`threadIdx`, `blockIdx`, `blockDim`,
//   `gridDim`, `threadRank`, `blockRank`, `globalX`), `sync`, `smid`, `nsmid`, `clock64`,
//   `globaltimerNs`, `shared`/`dynamicShared`, the atomics (`t.atomicAdd/Or/Exch/Cas/Min/Max`, 32-
//   and 64-bit), the warp collectives (`shfl`, `shfl_up`, `shfl_down`, `shfl_xor` with a width,
//   `ballot`, `any`, `all`, `syncwarp`) and the warp matrix calls (`mma_m16n8k32_s8` and its
//   kin: the registers of each lane packed as the instruction's fragment layout says; the
//   simulated card reads them by that layout, so a packing fault gives a wrong product there too). Inline PTX lives only in `DeviceThread`; an
//   instruction the host lacks is emulated in hal/sim/, from its documented semantics, never
//   inside a body.
// - Floating point: device code is compiled with --fmad=false and host code with
//   -ffp-contract=off (never fast-math), so a*b+c is two rounded steps on both sides. A fused
//   step is written as `fmaf`/`fma`, which both sides round once.
// - The shared-memory struct is trivially constructible (a `__shared__` variable cannot run a
//   constructor) and its size is the kernel's static shared memory. Dynamic shared memory, when a
//   launch asks for it, is reached with `t.template dynamicShared<T>()`; with `NoShared` the two
//   are the same address.
// - A body that calls `sync` or a warp collective is registered with `KernelTraits::barriers`,
//   so that the simulated card runs its threads as fibers that meet there. The simulated card
//   holds warp collectives to the letter: every lane named in a mask reaches the same
//   collective with the same mask; a lane that exited, lanes at different collectives, a lane
//   outside its own mask or a shuffle reading outside the mask fail the launch (719), and
//   threads that can no longer move are reported as a deadlock.
// - Device pointers are plain pointers; on the simulated card they are host addresses.
// - Kernels the host cannot run as written (asynchronous warpgroup or tensor-memory instructions,
//   peak-rate kernels, blocks that wait on each other) keep a behavioural twin registered with
//   `makeKernel` that honours the same output contract.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hal/runtime/gpu_kernel.h"

#if defined(__CUDACC__)
#define XK_HD __host__ __device__
#else
#define XK_HD
#endif

namespace xk {

// The shared-memory struct of a kernel that declares no static shared memory.
struct NoShared {};

template <typename Shared>
inline constexpr uint32_t kStaticSharedBytes = std::is_empty_v<Shared> ? 0u : static_cast<uint32_t>(sizeof(Shared));

// Registers a body for the simulated card: Body is `&body<KernelThread>`. The static shared
// memory is the size of Shared.
template <typename Args, typename Shared, void (*Body)(KernelThread&, const Args&)>
constexpr KernelInfo makeBodyKernel(const char* name, const CudaKernelOps* cuda, KernelTraits traits = {},
                                    KernelOutputFn output = nullptr) {
  static_assert(std::is_trivially_default_constructible_v<Shared>, "shared-memory structs are trivially constructible");
  traits.static_shared = kStaticSharedBytes<Shared>;
  return makeKernel<Args, Body>(name, cuda, traits, output);
}

#if defined(__CUDACC__)

extern __shared__ __align__(16) unsigned char xk_dynamic_shared[];

// The thread a body runs as on the card. Member names match `KernelThread`.
class DeviceThread {
 public:
  Dim3 threadIdx, blockIdx, blockDim, gridDim;

  // shared: the block's static shared memory, or the dynamic one when the kernel has none.
  __device__ __forceinline__ DeviceThread(void* shared, uint32_t static_bytes)
      : m_shared(static_cast<unsigned char*>(shared)), m_static_bytes(static_bytes) {
    threadIdx = Dim3{::threadIdx.x, ::threadIdx.y, ::threadIdx.z};
    blockIdx = Dim3{::blockIdx.x, ::blockIdx.y, ::blockIdx.z};
    blockDim = Dim3{::blockDim.x, ::blockDim.y, ::blockDim.z};
    gridDim = Dim3{::gridDim.x, ::gridDim.y, ::gridDim.z};
  }

  __device__ __forceinline__ uint32_t threadRank() const {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  }
  __device__ __forceinline__ uint64_t blockRank() const {
    return blockIdx.x + uint64_t{gridDim.x} * (blockIdx.y + uint64_t{gridDim.y} * blockIdx.z);
  }
  __device__ __forceinline__ uint64_t globalX() const { return uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; }

  template <typename T>
  __device__ __forceinline__ T* shared() const {
    return reinterpret_cast<T*>(m_shared);
  }
  template <typename T>
  __device__ __forceinline__ T* dynamicShared() const {
    return reinterpret_cast<T*>(xk_dynamic_shared);
  }
  __device__ __forceinline__ size_t sharedBytes() const {
    uint32_t dynamic_bytes;
    asm volatile("mov.u32 %0, %%dynamic_smem_size;" : "=r"(dynamic_bytes));
    return size_t{m_static_bytes} + dynamic_bytes;
  }

  __device__ __forceinline__ void sync() { __syncthreads(); }
  __device__ __forceinline__ uint32_t smid() const {
    uint32_t v;
    asm volatile("mov.u32 %0, %%smid;" : "=r"(v));
    return v;
  }
  __device__ __forceinline__ uint32_t nsmid() const {
    uint32_t v;
    asm volatile("mov.u32 %0, %%nsmid;" : "=r"(v));
    return v;
  }
  __device__ __forceinline__ uint64_t clock64() const { return static_cast<uint64_t>(::clock64()); }
  __device__ __forceinline__ uint64_t globaltimerNs() const {
    uint64_t v;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(v));
    return v;
  }

  // Warp collectives (see KernelThread for the rules every lane of the mask follows).
  template <typename T>
  __device__ __forceinline__ T shfl(uint32_t mask, T v, int src_lane, int width = 32) const {
    return __shfl_sync(mask, v, src_lane, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_up(uint32_t mask, T v, unsigned delta, int width = 32) const {
    return __shfl_up_sync(mask, v, delta, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_down(uint32_t mask, T v, unsigned delta, int width = 32) const {
    return __shfl_down_sync(mask, v, delta, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_xor(uint32_t mask, T v, int lane_mask, int width = 32) const {
    return __shfl_xor_sync(mask, v, lane_mask, width);
  }
  __device__ __forceinline__ uint32_t ballot(uint32_t mask, bool pred) const { return __ballot_sync(mask, pred); }
  __device__ __forceinline__ bool any(uint32_t mask, bool pred) const { return __any_sync(mask, pred) != 0; }
  __device__ __forceinline__ bool all(uint32_t mask, bool pred) const { return __all_sync(mask, pred) != 0; }
  __device__ __forceinline__ void syncwarp(uint32_t mask = 0xFFFFFFFFu) const { __syncwarp(mask); }

  // Warp matrix instructions (see KernelThread for the operands). An instruction the card's
  // architecture lacks traps, which fails the launch.
  __device__ __forceinline__ void mma_m8n8k16_s8(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                                 const int32_t (&c)[2], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 750
    if (satfinite) {
      asm volatile("mma.sync.aligned.m8n8k16.row.col.satfinite.s32.s8.s8.s32 {%0,%1}, {%2}, {%3}, {%4,%5};"
                   : "=r"(d[0]), "=r"(d[1]) : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]));
    } else {
      asm volatile("mma.sync.aligned.m8n8k16.row.col.s32.s8.s8.s32 {%0,%1}, {%2}, {%3}, {%4,%5};"
                   : "=r"(d[0]), "=r"(d[1]) : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]));
    }
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m8n8k32_s4(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                                 const int32_t (&c)[2], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 750
    if (satfinite) {
      asm volatile("mma.sync.aligned.m8n8k32.row.col.satfinite.s32.s4.s4.s32 {%0,%1}, {%2}, {%3}, {%4,%5};"
                   : "=r"(d[0]), "=r"(d[1]) : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]));
    } else {
      asm volatile("mma.sync.aligned.m8n8k32.row.col.s32.s4.s4.s32 {%0,%1}, {%2}, {%3}, {%4,%5};"
                   : "=r"(d[0]), "=r"(d[1]) : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]));
    }
#else
    __trap();
#endif
  }
#define XK_MMA_INT_A4B2(shape_types)                                                                      \
  asm volatile("mma.sync.aligned." shape_types " {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%10,%11,%12,%13};" \
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])                                            \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]),    \
                 "r"(c[2]), "r"(c[3]))
  __device__ __forceinline__ void mma_m16n8k32_s8(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                  const int32_t (&c)[4], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 800
    if (satfinite) {
      XK_MMA_INT_A4B2("m16n8k32.row.col.satfinite.s32.s8.s8.s32");
    } else {
      XK_MMA_INT_A4B2("m16n8k32.row.col.s32.s8.s8.s32");
    }
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k64_s4(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                  const int32_t (&c)[4], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 800
    if (satfinite) {
      XK_MMA_INT_A4B2("m16n8k64.row.col.satfinite.s32.s4.s4.s32");
    } else {
      XK_MMA_INT_A4B2("m16n8k64.row.col.s32.s4.s4.s32");
    }
#else
    __trap();
#endif
  }
#undef XK_MMA_INT_A4B2
#define XK_MMA_SP(satfinite_text)                                                                           \
  asm volatile("mma.sp::ordered_metadata.sync.aligned.m16n8k64.row.col" satfinite_text                    \
               ".s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9,%10,%11}, {%12,%13,%14,%15}, %16, 0x0;" \
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])                                              \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(b[2]), "r"(b[3]),      \
                 "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]), "r"(meta))
  __device__ __forceinline__ void mma_sp_m16n8k64_s8(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[4],
                                                     const int32_t (&c)[4], uint32_t meta,
                                                     bool satfinite = false) const {
#if __CUDA_ARCH__ >= 800
    if (satfinite) {
      XK_MMA_SP(".satfinite");
    } else {
      XK_MMA_SP("");
    }
#else
    __trap();
#endif
  }
#undef XK_MMA_SP
#define XK_MMA_F32_A2B1(types)                                                                   \
  asm volatile("mma.sync.aligned.m16n8k8.row.col.f32." types ".f32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%7,%8,%9,%10};" \
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])                                   \
               : "r"(a[0]), "r"(a[1]), "r"(b[0]), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]))
#define XK_MMA_F32_A4B2(shape_types)                                                                           \
  asm volatile("mma.sync.aligned." shape_types ".f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%10,%11,%12,%13};" \
               : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])                                                 \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]),         \
                 "f"(c[2]), "f"(c[3]))
  __device__ __forceinline__ void mma_m16n8k8_f16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[1],
                                                  const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 750
    XK_MMA_F32_A2B1("f16.f16");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k8_bf16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[1],
                                                   const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 800
    XK_MMA_F32_A2B1("bf16.bf16");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k16_f16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                   const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 800
    XK_MMA_F32_A4B2("m16n8k16.row.col.f32.f16.f16");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k16_bf16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                    const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 800
    XK_MMA_F32_A4B2("m16n8k16.row.col.f32.bf16.bf16");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k8_tf32(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                   const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 800
    XK_MMA_F32_A4B2("m16n8k8.row.col.f32.tf32.tf32");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k32_e4m3(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                    const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 890
    XK_MMA_F32_A4B2("m16n8k32.row.col.f32.e4m3.e4m3");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k32_e5m2(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                                                    const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 890
    XK_MMA_F32_A4B2("m16n8k32.row.col.f32.e5m2.e5m2");
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m16n8k32_e5m2_e4m3(float (&d)[4], const uint32_t (&a)[4],
                                                         const uint32_t (&b)[2], const float (&c)[4]) const {
#if __CUDA_ARCH__ >= 890
    XK_MMA_F32_A4B2("m16n8k32.row.col.f32.e5m2.e4m3");
#else
    __trap();
#endif
  }
#undef XK_MMA_F32_A2B1
#undef XK_MMA_F32_A4B2

  // Atomics on global or shared memory; each answers the old value. 32- and 64-bit integers
  // (signed or not); atomicAdd also takes float and double, atomicExch float.
  template <typename T>
  __device__ __forceinline__ T atomicAdd(T* p, T v) const {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      return ::atomicAdd(p, v);
    } else {
      return static_cast<T>(::atomicAdd(asUnsigned(p), static_cast<Unsigned<T>>(v)));
    }
  }
  template <typename T>
  __device__ __forceinline__ T atomicOr(T* p, T v) const {
    return static_cast<T>(::atomicOr(asUnsigned(p), static_cast<Unsigned<T>>(v)));
  }
  template <typename T>
  __device__ __forceinline__ T atomicExch(T* p, T v) const {
    if constexpr (std::is_same_v<T, float>) {
      return ::atomicExch(p, v);
    } else {
      return static_cast<T>(::atomicExch(asUnsigned(p), static_cast<Unsigned<T>>(v)));
    }
  }
  template <typename T>
  __device__ __forceinline__ T atomicCas(T* p, T expected, T desired) const {
    return static_cast<T>(
        ::atomicCAS(asUnsigned(p), static_cast<Unsigned<T>>(expected), static_cast<Unsigned<T>>(desired)));
  }
  template <typename T>
  __device__ __forceinline__ T atomicMin(T* p, T v) const {
    return static_cast<T>(::atomicMin(asNative(p), static_cast<Native<T>>(v)));
  }
  template <typename T>
  __device__ __forceinline__ T atomicMax(T* p, T v) const {
    return static_cast<T>(::atomicMax(asNative(p), static_cast<Native<T>>(v)));
  }

 private:
  // The CUDA atomics' own integer types of the same width: unsigned for bitwise operations,
  // with the signedness kept for minimum and maximum.
  template <typename T>
  using Unsigned = std::conditional_t<sizeof(T) == 8, unsigned long long, unsigned int>;
  template <typename T>
  using Native = std::conditional_t<sizeof(T) == 8, std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>,
                                    std::conditional_t<std::is_signed_v<T>, int, unsigned int>>;
  template <typename T>
  __device__ __forceinline__ static Unsigned<T>* asUnsigned(T* p) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "32- or 64-bit integer atomics");
    return reinterpret_cast<Unsigned<T>*>(p);
  }
  template <typename T>
  __device__ __forceinline__ static Native<T>* asNative(T* p) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "32- or 64-bit integer atomics");
    return reinterpret_cast<Native<T>*>(p);
  }

  unsigned char* m_shared;
  uint32_t m_static_bytes;
};

#endif  // __CUDACC__

}  // namespace xk
