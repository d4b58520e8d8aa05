// One kernel source for the card and the simulated card: the guide for every kernel.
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
// The same .cu file is compiled by hipcc into the AMD code objects (cmake/hip_code_objects.cmake):
// there `DeviceThread` maps to HIP's built-ins on a 32-lane wavefront, the kernel is the
// extern "C" `fillKernel`, and the .cpp passes its AMD side to the registration:
//
//   XK_DECLARE_HIP_KERNEL(fillKernel)
//   ... makeBodyKernel<...>("fillKernel", XK_CUDA_KERNEL(kFillKernelCuda), XK_HIP_KERNEL(fillKernel), traits, output);
//
// What AMD cards lack does not compile there: the warp matrix calls, `nsmid` and
// `globaltimerNs`. A .cu file whose bodies use them says "XK_NVIDIA_ONLY" in a comment, has no
// AMD form, and its registration passes no AMD side. On AMD cards `smid` is the wave's HW_ID1
// register, and `clock64` on gfx11 is a 20-bit counter that wraps.
//
// The name given to XK_DEFINE_BODY_KERNEL is the kernel's name in the machine code and must be the
// name of its KernelInfo: the device-code rules, the kernel digests of the build facts and the
// simulated card's faults all find the kernel by it.
//
// Same bits on both sides. A body computes the same bits on the card and on the simulated card
// when it keeps these rules:
// - Floating point: device code is compiled with --fmad=false and host code with
//   -ffp-contract=off, never fast-math, so a*b+c is two rounded steps on both sides. A step that
//   is meant to be fused is written as `fmaf`/`fma`, which both sides round once. Only +, -, *,
//   /, `sqrtf`/`sqrt`, `fmaf`/`fma` and conversions are rounded alike on both sides (nvcc keeps
//   IEEE division and square root, and no flush to zero, unless told otherwise); a library
//   function such as `expf` or `sinf` rounds differently in the host's library and is not used
//   where the bits matter. Subnormals are kept on both sides.
// - Integers: fixed-width types (`uint32_t`, `int64_t`); no signed overflow, and no shift by the
//   type's width or more (the card and the host answer differently).
// - Order: threads of a block meet only at `sync`; blocks share data only through atomics and
//   never wait on one another (the simulated card runs blocks on several host threads in any
//   order, and a card does not promise that blocks run at once). A float sum whose order follows
//   from the indices (a tree in shared memory) is bit-exact on both sides; one made of float
//   atomics across threads is not, and no check compares its bits.
// - Time: `clock64`, `globaltimerNs` and `timerTicks` measure; a result never depends on them.
//
// What a body may touch. The body reaches the hardware only through `t`: indices (`threadIdx`,
// `blockIdx`, `blockDim`, `gridDim`, `threadRank`, `blockRank`, `globalX`), `sync`, `smid`,
// `nsmid`, `unitIdScheme`, `gfxGeneration`, `clock64`, `globaltimerNs`, `timerTicks` (the device
// timer: nanoseconds on NVIDIA cards, the real-time counter on AMD cards),
// `faultPoint`, `shared`/`dynamicShared`, the atomics
// (`t.atomicAdd/Or/Exch/Cas/Min/Max`, 32- and 64-bit), the warp collectives (`shfl`, `shfl_up`,
// `shfl_down`, `shfl_xor` with a width, `ballot`, `any`, `all`, `syncwarp`) and the warp matrix
// calls (`mma_m16n8k32_s8` and its kin: the registers of each lane packed as the instruction's
// fragment layout says; the simulated card reads them by that layout, so a packing fault gives a
// wrong product there too), and the AMD wave matrix calls (`wmma11_f16` and its kin, the same
// contract; NVIDIA cards and AMD targets without them trap, so a body may use them in a source
// that also has an NVIDIA form; the MFMA calls `mfma_f16_k16` and their kin are executed by a
// 64-lane wavefront and exist on gfx9 targets only). Besides:
// - Inline PTX lives only in `DeviceThread`. An instruction the host lacks is emulated in hal/sim/
//   from its documented semantics, never inside a body, and a body never tests `__CUDA_ARCH__`:
//   what differs between architectures is a call of `t`.
// - Device pointers are plain pointers; on the simulated card they are host addresses, and a
//   body's `t.load` and `t.store` hold them to what a card's thread reaches (KernelMemory in
//   gpu_kernel.h): an access anywhere else fails the launch with an illegal address, as on a card.
//   Memory that the host writes while the kernel runs (a latch) is read through an atomic or a
//   volatile read.
// - The shared-memory struct is trivially constructible (a `__shared__` variable cannot run a
//   constructor) and its size is the kernel's static shared memory. Dynamic shared memory, when a
//   launch asks for it, is reached with `t.template dynamicShared<T>()`; with `NoShared` the two
//   are the same address.
// - A body that calls `sync` or a warp collective is registered with `KernelTraits::barriers`, so
//   that the simulated card runs its threads as fibers that meet there; every thread of the block
//   reaches every `sync` (as a card requires). Such threads run on a host stack of
//   `KernelTraits::twin_stack` bytes, so a body keeps its per-thread arrays small or raises it.
// - The simulated card holds warp collectives to the letter: every lane named in a mask reaches
//   the same collective with the same mask; a lane that exited, lanes at different collectives, a
//   lane outside its own mask or a shuffle reading outside the mask fail the launch (719), and
//   threads that can no longer move are reported as a deadlock.
// - No heap, no exceptions, no static variables, no recursion, no host library calls: nothing the
//   card cannot do.
// - No local memory on the card: no per-thread array indexed by a value known only at run time,
//   and no more live values than registers. tests/device_code/ reads the machine code of every
//   kernel and fails on a spill (LDL/STL); a kernel meant for the tensor cores is declared in its
//   rule table (kernel_rules.py), which checks that it uses them on every architecture that has
//   them and traps on the others.
//
// The lane form. The simulated card may run sixteen threads of a block at once, each lane of the
// host's vector registers one thread, when the body's registration asks for it (`withLanes`) and
// the body compiles with `LaneThread` (lane_thread.h): its per-thread values are `LaneValue<Thread,
// T>`, it reads and writes memory through `t.load` and `t.store`, and leaves early only through
// `t.exitIf`, before its first store. On the card these are plain values, reads, writes and tests.
//
// The warp form. A body may run a whole warp at once on the simulated card, each lane's value one
// of 32 side by side, when its registration asks for it (`withWarpLanes`) and the body compiles
// with `WarpThread` (warp_thread.h): its per-lane values and registers are `LaneValue<Thread, T>`,
// it reads and writes memory through `t.load` and `t.store`, and every branch it takes is the
// whole warp's (on `t.threadIdx.x >> 5`, the block and the arguments, or a loop on `anyLane` of a
// lane test), save a `t.exitIf` before its first store. A warp matrix call then computes the
// instruction for the 32 lanes in one step instead of meeting lane by lane; integer arithmetic
// runs through the host's vector unit.
//
// Kernels the host cannot run as written (asynchronous warpgroup or tensor-memory instructions,
// peak-rate kernels, blocks that wait on each other) keep a `__global__` and a behavioural twin
// registered with `makeKernel` (gpu_kernel.h) that honours the same output contract; its duration
// on the simulated card comes from a model (`withModel`, or `withWork` over the card's rates),
// never from how long the twin took on the host. `spinKernel` stays a behavioural twin that also
// behaves in time: it waits on its latch and its cycle budget.
//
// Which code a card runs. A .cu file is compiled for the build's architectures
// (`cudaArchitectures()`); a source whose instructions only some architectures have is named
// *_sm90a.cu, *_sm100a.cu (sm_100a and sm_103a) or *_sm120f.cu (the 12.x family), is compiled for
// those alone (cmake/cuda_targets.cmake), and its kernels are registered with
// `KernelTraits::arch_specific` set to "sm90a", "sm100a" or "sm120f". The simulated card loads the
// code the CUDA driver would choose (hal/sim/sim_kernel_image.h): a card with none answers "no
// kernel image", and the function attributes give the binary and PTX versions of the code that
// runs. The build facts carry the SHA-256 of every kernel's machine code on every architecture
// (`kernelDigests()`).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/host_vector_isa.h"
#include "hal/runtime/gpu_kernel.h"
#if !defined(__CUDACC__) && !defined(__HIP__)
#include "hal/runtime/lane_thread.h"
#endif

#if defined(__CUDACC__) || defined(__HIP__)
#define XK_HD __host__ __device__
#else
#define XK_HD
#endif

// On the simulated card, a body whose every memory access is held inside its arguments' bounds
// before it is made (a loop index tested against the word count it is given, a slot against its
// capacity) may be left out of the sanitized build's address and undefined-behaviour checks, where
// those checks are most of what the body costs: `XK_HOST_UNCHECKED` before the body's template,
// and `XK_HOST_INLINE` on the helpers it calls, which GCC would otherwise call rather than take
// checked code into an unchecked function (taken inline, a helper keeps its own undefined-behaviour
// checks). docs/tests.md lists the bodies left out, and a test holds each one's accesses to its
// bounds with the memory beyond them unmapped, in both builds. A body's warp or lane form is left
// out by its registration instead (`withUncheckedWarpLanes`, warp_thread.h; `withUncheckedLanes`,
// lane_thread.h), its templates XK_HOST_INLINE, so that its thread by thread form keeps its checks; a lambda such a body calls says
// XK_HOST_UNCHECKED_LAMBDA after its parameters (a lambda's call operator has its own checks). They
// mean nothing on the card.
#if defined(__CUDACC__) || defined(__HIP__)
#define XK_HOST_UNCHECKED
#define XK_HOST_INLINE
#define XK_HOST_UNCHECKED_LAMBDA
#else
#define XK_HOST_UNCHECKED [[gnu::no_sanitize("address", "undefined")]]
#define XK_HOST_INLINE [[gnu::always_inline]]
#define XK_HOST_UNCHECKED_LAMBDA __attribute__((always_inline, no_sanitize("address", "undefined")))
#endif

namespace xk {

// The shared-memory struct of a kernel that declares no static shared memory.
struct NoShared {};

// A value of T in each thread the body runs as: T itself on the card and for one simulated thread,
// one T a lane in the lane form (lane_thread.h).
template <class Thread, typename T>
using LaneValue = typename Thread::template Value<T>;

// One thread's form of the warp form's lane tests (warp_thread.h): a where c holds, else b; and
// whether c holds. A body whose loop runs `while (anyLane(c))` and changes its value only through
// `laneSelect(c, ...)` runs each thread as `while (c)` would.
template <typename T>
XK_HD inline T laneSelect(bool c, T a, T b) {
  return c ? a : b;
}
XK_HD inline bool anyLane(bool c) { return c; }

// A float's bits and back, for bodies and host code that compare or build floats word by word.
XK_HD inline uint32_t floatBits(float x) {
  uint32_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

XK_HD inline float bitsFloat(uint32_t u) {
  float x;
  memcpy(&x, &u, sizeof x);
  return x;
}

#if !defined(__CUDACC__) && !defined(__HIP__)
// A body's `fmaf` and `fma` on the host (they hide the C library's in this namespace): the
// processor's fused instruction, inline, where it has one, else the C library's function on the
// operands as written (libraryFmaf). The instruction is the one the C library runs on such a
// processor, with the operands in the same places (x in the destination, y then z as sources), so
// both give the same bits, the payload of a NaN included; inline, a chain of steps no longer waits
// on a call per step.
inline float fmaf(float x, float y, float z) {
#if defined(__x86_64__)
  if (hostHasAvx2Fma()) {
    __asm__("vfmadd213ss %2, %1, %0" : "+x"(x) : "x"(y), "x"(z));
    return x;
  }
#endif
  return libraryFmaf(x, y, z);
}
inline double fma(double x, double y, double z) {
#if defined(__x86_64__)
  if (hostHasAvx2Fma()) {
    __asm__("vfmadd213sd %2, %1, %0" : "+x"(x) : "x"(y), "x"(z));
    return x;
  }
#endif
  return libraryFma(x, y, z);
}
#endif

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

// The same with the body's AMD form (XK_HIP_KERNEL); a body whose source is NVIDIA-only has none.
template <typename Args, typename Shared, void (*Body)(KernelThread&, const Args&)>
constexpr KernelInfo makeBodyKernel(const char* name, const CudaKernelOps* cuda, const HipKernelOps* hip,
                                    KernelTraits traits = {}, KernelOutputFn output = nullptr) {
  KernelInfo k = makeBodyKernel<Args, Shared, Body>(name, cuda, traits, output);
  k.hip = hip;
  return k;
}

#if defined(__CUDACC__) || defined(__HIP__)

#if defined(__HIP__)
// The program's AMD code objects run 32-lane wavefronts. A source whose kernels are written for
// 64-lane wavefronts too (no warp collectives, or only the whole-wavefront MFMA calls) may be
// compiled for a gfx9 target on its own, with XK_AMD_WAVE64_KERNELS defined.
#if defined(__HIP_DEVICE_COMPILE__) && __AMDGCN_WAVEFRONT_SIZE != 32 && !defined(XK_AMD_WAVE64_KERNELS)
#error "AMD device code is built for 32-lane wavefronts"
#endif
extern __shared__ __attribute__((aligned(16))) unsigned char xk_dynamic_shared[];
#else
extern __shared__ __align__(16) unsigned char xk_dynamic_shared[];
#endif

// A call that compiles only when its template argument says so: marks what one vendor's cards
// lack, so that a body using it has no form for them.
template <int N>
inline constexpr bool kUnavailableOnThisCard = false;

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
  // Where a simulated card's miscomputing SM shows (see KernelThread); the identity here.
  template <typename T>
  __device__ __forceinline__ T faultPoint(T v, const char*) const {
    return v;
  }
  // A body's per-thread values, memory and early exit (see KernelThread): plain ones here.
  template <typename T>
  using Value = T;
  template <typename T, typename I>
  __device__ __forceinline__ T load(const T* p, I i) const {
    return p[i];
  }
  template <typename T, typename I>
  __device__ __forceinline__ void store(T* p, I i, T v) const {
    p[i] = v;
  }
  __device__ __forceinline__ bool exitIf(bool c) const { return c; }
#if defined(__HIP__)
  // Total shared memory of the dispatch (static and dynamic): the group segment size of the
  // launch's dispatch packet.
  __device__ __forceinline__ size_t sharedBytes() const {
    const auto* packet = static_cast<const unsigned char*>(__builtin_amdgcn_dispatch_ptr());
    return *reinterpret_cast<const uint32_t*>(packet + 28);
  }

  __device__ __forceinline__ void sync() { __syncthreads(); }
  // The wave's whole HW_ID1 hardware register (register 23): wave, SIMD, work-group processor,
  // shader array and shader engine. It names the compute unit, as the SM id does on NVIDIA. On
  // gfx12, bits 13-14 of hardware register 4 times 16 plus its bits 8-11: the form in which HIP's
  // multiprocessor-id query answers there.
  __device__ __forceinline__ uint32_t smid() const {
#if defined(__GFX12__)
    const uint32_t id = static_cast<uint32_t>(__builtin_amdgcn_s_getreg((31 << 11) | (0 << 6) | 4));
    return ((id >> 13) & 3u) * 16u + ((id >> 8) & 15u);
#else
    return static_cast<uint32_t>(__builtin_amdgcn_s_getreg((31 << 11) | (0 << 6) | 23));
#endif
  }
  // How `smid` names a unit: 1 the HW_ID1 word (gfx10, gfx11), 2 the gfx12 multiprocessor id; and
  // the generation, the major gfx number.
  __device__ __forceinline__ uint32_t unitIdScheme() const {
#if defined(__GFX12__)
    return 2;
#else
    return 1;
#endif
  }
  __device__ __forceinline__ uint32_t gfxGeneration() const {
#if defined(__GFX12__)
    return 12;
#elif defined(__GFX11__)
    return 11;
#elif defined(__GFX9__)
    return 9;
#else
    return 10;
#endif
  }
  // The device timer: the real-time counter, at the rate the driver reports as the wall-clock rate.
  __device__ __forceinline__ uint64_t timerTicks() const { return static_cast<uint64_t>(wall_clock64()); }
  // AMD cards have no register holding the number of compute units.
  template <int N = 0>
  __device__ __forceinline__ uint32_t nsmid() const {
    static_assert(kUnavailableOnThisCard<N>, "AMD cards have no compute-unit count register");
    return 0;
  }
  // The shader cycle counter: 64 bits on gfx10; on gfx11 the 20-bit SHADER_CYCLES register,
  // which wraps every 2^20 cycles.
  __device__ __forceinline__ uint64_t clock64() const { return static_cast<uint64_t>(::clock64()); }
  // The real-time counter runs at a rate only the host knows (the wall-clock rate attribute), so
  // a body cannot read nanoseconds on an AMD card.
  template <int N = 0>
  __device__ __forceinline__ uint64_t globaltimerNs() const {
    static_assert(kUnavailableOnThisCard<N>, "AMD cards have no nanosecond timer a body can read");
    return 0;
  }

  // Warp collectives over the 32-lane wavefront. HIP's shuffles and ballots take no mask: every
  // lane of the mask takes part (the rule every body follows), and the mask selects the lanes a
  // vote reads.
  template <typename T>
  __device__ __forceinline__ T shfl(uint32_t, T v, int src_lane, int width = 32) const {
    return __shfl(v, src_lane, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_up(uint32_t, T v, unsigned delta, int width = 32) const {
    return __shfl_up(v, delta, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_down(uint32_t, T v, unsigned delta, int width = 32) const {
    return __shfl_down(v, delta, width);
  }
  template <typename T>
  __device__ __forceinline__ T shfl_xor(uint32_t, T v, int lane_mask, int width = 32) const {
    return __shfl_xor(v, lane_mask, width);
  }
  __device__ __forceinline__ uint32_t ballot(uint32_t mask, bool pred) const {
    return static_cast<uint32_t>(__ballot(pred)) & mask;
  }
  __device__ __forceinline__ bool any(uint32_t mask, bool pred) const { return ballot(mask, pred) != 0; }
  __device__ __forceinline__ bool all(uint32_t mask, bool pred) const { return ballot(mask, pred) == mask; }
  __device__ __forceinline__ void syncwarp(uint32_t = 0xFFFFFFFFu) const {
    __builtin_amdgcn_fence(__ATOMIC_RELEASE, "wavefront");
    __builtin_amdgcn_wave_barrier();
    __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "wavefront");
  }

  // The warp matrix calls are NVIDIA instructions: a body that uses them is NVIDIA-only.

  // The wave matrix instructions (see KernelThread for the registers). A target without the
  // instruction traps, which fails the launch; gfx12 forms are compiled only by a compiler that
  // knows gfx12.
#if defined(__gfx1100__) || defined(__gfx1101__) || defined(__gfx1102__)
#define XK_AMD_WMMA11 1
#endif
#if defined(__gfx1200__) || defined(__gfx1201__)
#define XK_AMD_WMMA12 1
#endif
  template <int N>
  using WmmaWords = uint32_t __attribute__((ext_vector_type(N)));
  using WmmaF32x8 = float __attribute__((ext_vector_type(8)));
  using WmmaI32x8 = int __attribute__((ext_vector_type(8)));
  template <int N>
  __device__ __forceinline__ static WmmaWords<N> wmmaWords(const uint32_t (&r)[N]) {
    WmmaWords<N> v;
#pragma unroll
    for (int i = 0; i < N; ++i) v[i] = r[i];
    return v;
  }
  template <typename V, typename T>
  __device__ __forceinline__ static V wmmaAcc(const T (&c)[8]) {
    V v;
#pragma unroll
    for (int i = 0; i < 8; ++i) v[i] = c[i];
    return v;
  }
  template <typename T, typename V>
  __device__ __forceinline__ static void wmmaStore(T (&d)[8], const V& v) {
#pragma unroll
    for (int i = 0; i < 8; ++i) d[i] = v[i];
  }
  __device__ __forceinline__ void wmma11_f16(float (&d)[8], const uint32_t (&a)[8], const uint32_t (&b)[8],
                                             const float (&c)[8]) const {
#if defined(XK_AMD_WMMA11)
    using H16 = _Float16 __attribute__((ext_vector_type(16)));
    wmmaStore(d, __builtin_amdgcn_wmma_f32_16x16x16_f16_w32(__builtin_bit_cast(H16, wmmaWords(a)),
                                                            __builtin_bit_cast(H16, wmmaWords(b)),
                                                            wmmaAcc<WmmaF32x8>(c)));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma11_bf16(float (&d)[8], const uint32_t (&a)[8], const uint32_t (&b)[8],
                                              const float (&c)[8]) const {
#if defined(XK_AMD_WMMA11)
    using S16 = short __attribute__((ext_vector_type(16)));
    wmmaStore(d, __builtin_amdgcn_wmma_f32_16x16x16_bf16_w32(__builtin_bit_cast(S16, wmmaWords(a)),
                                                             __builtin_bit_cast(S16, wmmaWords(b)),
                                                             wmmaAcc<WmmaF32x8>(c)));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma11_iu8(int32_t (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4],
                                             const int32_t (&c)[8]) const {
#if defined(XK_AMD_WMMA11)
    using I4 = int __attribute__((ext_vector_type(4)));
    wmmaStore(d, __builtin_amdgcn_wmma_i32_16x16x16_iu8_w32(true, __builtin_bit_cast(I4, wmmaWords(a)), true,
                                                            __builtin_bit_cast(I4, wmmaWords(b)),
                                                            wmmaAcc<WmmaI32x8>(c), false));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma11_iu4(int32_t (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                             const int32_t (&c)[8]) const {
#if defined(XK_AMD_WMMA11)
    using I2 = int __attribute__((ext_vector_type(2)));
    wmmaStore(d, __builtin_amdgcn_wmma_i32_16x16x16_iu4_w32(true, __builtin_bit_cast(I2, wmmaWords(a)), true,
                                                            __builtin_bit_cast(I2, wmmaWords(b)),
                                                            wmmaAcc<WmmaI32x8>(c), false));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma12_f16(float (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4],
                                             const float (&c)[8]) const {
#if defined(XK_AMD_WMMA12)
    using H8 = _Float16 __attribute__((ext_vector_type(8)));
    wmmaStore(d, __builtin_amdgcn_wmma_f32_16x16x16_f16_w32_gfx12(__builtin_bit_cast(H8, wmmaWords(a)),
                                                                  __builtin_bit_cast(H8, wmmaWords(b)),
                                                                  wmmaAcc<WmmaF32x8>(c)));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma12_bf16(float (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4],
                                              const float (&c)[8]) const {
#if defined(XK_AMD_WMMA12)
    using S8 = short __attribute__((ext_vector_type(8)));
    wmmaStore(d, __builtin_amdgcn_wmma_f32_16x16x16_bf16_w32_gfx12(__builtin_bit_cast(S8, wmmaWords(a)),
                                                                   __builtin_bit_cast(S8, wmmaWords(b)),
                                                                   wmmaAcc<WmmaF32x8>(c)));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma12_iu8(int32_t (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                             const int32_t (&c)[8]) const {
#if defined(XK_AMD_WMMA12)
    using I2 = int __attribute__((ext_vector_type(2)));
    wmmaStore(d, __builtin_amdgcn_wmma_i32_16x16x16_iu8_w32_gfx12(true, __builtin_bit_cast(I2, wmmaWords(a)), true,
                                                                  __builtin_bit_cast(I2, wmmaWords(b)),
                                                                  wmmaAcc<WmmaI32x8>(c), false));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma12_iu4(int32_t (&d)[8], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                             const int32_t (&c)[8]) const {
#if defined(XK_AMD_WMMA12)
    wmmaStore(d, __builtin_amdgcn_wmma_i32_16x16x16_iu4_w32_gfx12(true, static_cast<int>(a[0]), true,
                                                                  static_cast<int>(b[0]), wmmaAcc<WmmaI32x8>(c), false));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void wmma12_fp8(float (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                             const float (&c)[8]) const {
#if defined(XK_AMD_WMMA12)
    using I2 = int __attribute__((ext_vector_type(2)));
    wmmaStore(d, __builtin_amdgcn_wmma_f32_16x16x16_fp8_fp8_w32_gfx12(__builtin_bit_cast(I2, wmmaWords(a)),
                                                                      __builtin_bit_cast(I2, wmmaWords(b)),
                                                                      wmmaAcc<WmmaF32x8>(c)));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }

  // The matrix-core instructions of the gfx9 generations (MFMA), executed by the whole 64-lane
  // wavefront (see KernelThread for the registers). Each is compiled for the targets that have it;
  // every other target traps.
#if defined(__gfx908__)
#define XK_AMD_MFMA908 1
#endif
#if defined(__gfx90a__)
#define XK_AMD_MFMA90A 1
#endif
#if defined(__gfx940__) || defined(__gfx941__) || defined(__gfx942__)
#define XK_AMD_MFMA94X 1
#endif
  using MfmaF32x4 = float __attribute__((ext_vector_type(4)));
  using MfmaI32x4 = int __attribute__((ext_vector_type(4)));
  template <typename V, typename T>
  __device__ __forceinline__ static V mfmaAcc(const T (&c)[4]) {
    V v;
#pragma unroll
    for (int i = 0; i < 4; ++i) v[i] = c[i];
    return v;
  }
  template <typename T, typename V>
  __device__ __forceinline__ static void mfmaStore(T (&d)[4], const V& v) {
#pragma unroll
    for (int i = 0; i < 4; ++i) d[i] = v[i];
  }
  __device__ __forceinline__ static long mfmaLong(const uint32_t (&r)[2]) {
    return static_cast<long>(static_cast<uint64_t>(r[0]) | static_cast<uint64_t>(r[1]) << 32);
  }
  __device__ __forceinline__ void mfma_f32_k4(float (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                              const float (&c)[4]) const {
#if defined(XK_AMD_MFMA908) || defined(XK_AMD_MFMA90A) || defined(XK_AMD_MFMA94X)
    mfmaStore(d, __builtin_amdgcn_mfma_f32_16x16x4f32(__builtin_bit_cast(float, a[0]), __builtin_bit_cast(float, b[0]),
                                                      mfmaAcc<MfmaF32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_f16_k16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                               const float (&c)[4]) const {
#if defined(XK_AMD_MFMA908) || defined(XK_AMD_MFMA90A) || defined(XK_AMD_MFMA94X)
    using H4 = _Float16 __attribute__((ext_vector_type(4)));
    mfmaStore(d, __builtin_amdgcn_mfma_f32_16x16x16f16(__builtin_bit_cast(H4, wmmaWords(a)),
                                                       __builtin_bit_cast(H4, wmmaWords(b)), mfmaAcc<MfmaF32x4>(c),
                                                       0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_bf16_k16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                                const float (&c)[4]) const {
#if defined(XK_AMD_MFMA90A) || defined(XK_AMD_MFMA94X)
    using S4 = short __attribute__((ext_vector_type(4)));
    mfmaStore(d, __builtin_amdgcn_mfma_f32_16x16x16bf16_1k(__builtin_bit_cast(S4, wmmaWords(a)),
                                                           __builtin_bit_cast(S4, wmmaWords(b)),
                                                           mfmaAcc<MfmaF32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_bf16_k8(float (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                               const float (&c)[4]) const {
#if defined(XK_AMD_MFMA908) || defined(XK_AMD_MFMA90A)
    using S2 = short __attribute__((ext_vector_type(2)));
    mfmaStore(d, __builtin_amdgcn_mfma_f32_16x16x8bf16(__builtin_bit_cast(S2, a[0]), __builtin_bit_cast(S2, b[0]),
                                                       mfmaAcc<MfmaF32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_i8_k16(int32_t (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                              const int32_t (&c)[4]) const {
#if defined(XK_AMD_MFMA908) || defined(XK_AMD_MFMA90A)
    mfmaStore(d, __builtin_amdgcn_mfma_i32_16x16x16i8(static_cast<int>(a[0]), static_cast<int>(b[0]),
                                                      mfmaAcc<MfmaI32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_i8_k32(int32_t (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                              const int32_t (&c)[4]) const {
#if defined(XK_AMD_MFMA94X)
    mfmaStore(d, __builtin_amdgcn_mfma_i32_16x16x32_i8(mfmaLong(a), mfmaLong(b), mfmaAcc<MfmaI32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
  __device__ __forceinline__ void mfma_fp8_k32(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2],
                                               const float (&c)[4]) const {
#if defined(XK_AMD_MFMA94X)
    mfmaStore(d, __builtin_amdgcn_mfma_f32_16x16x32_fp8_fp8(mfmaLong(a), mfmaLong(b), mfmaAcc<MfmaF32x4>(c), 0, 0, 0));
#else
    (void)d, (void)a, (void)b, (void)c;
    __builtin_trap();
#endif
  }
#undef XK_AMD_WMMA11
#undef XK_AMD_WMMA12
#undef XK_AMD_MFMA908
#undef XK_AMD_MFMA90A
#undef XK_AMD_MFMA94X

#else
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
  // The device timer: the global timer's nanoseconds.
  __device__ __forceinline__ uint64_t timerTicks() const { return globaltimerNs(); }
  // `smid` is the multiprocessor id (unit-id scheme 0); no AMD generation.
  __device__ __forceinline__ uint32_t unitIdScheme() const { return 0; }
  __device__ __forceinline__ uint32_t gfxGeneration() const { return 0; }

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
#define XK_MMA_INT_A1B1(shape_types)                                            \
  asm volatile("mma.sync.aligned." shape_types " {%0,%1}, {%2}, {%3}, {%4,%5};" \
               : "=r"(d[0]), "=r"(d[1]) : "r"(a[0]), "r"(b[0]), "r"(c[0]), "r"(c[1]))
  __device__ __forceinline__ void mma_m8n8k16_s8(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                                 const int32_t (&c)[2], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 750
    if (satfinite) {
      XK_MMA_INT_A1B1("m8n8k16.row.col.satfinite.s32.s8.s8.s32");
    } else {
      XK_MMA_INT_A1B1("m8n8k16.row.col.s32.s8.s8.s32");
    }
#else
    __trap();
#endif
  }
  __device__ __forceinline__ void mma_m8n8k32_s4(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1],
                                                 const int32_t (&c)[2], bool satfinite = false) const {
#if __CUDA_ARCH__ >= 750
    if (satfinite) {
      XK_MMA_INT_A1B1("m8n8k32.row.col.satfinite.s32.s4.s4.s32");
    } else {
      XK_MMA_INT_A1B1("m8n8k32.row.col.s32.s4.s4.s32");
    }
#else
    __trap();
#endif
  }
#undef XK_MMA_INT_A1B1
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

  // The AMD wave matrix instructions: NVIDIA cards have none, so a body that reaches one traps.
#define XK_NO_WMMA(name, Out, na, nb)                                                                        \
  __device__ __forceinline__ void name(Out (&)[8], const uint32_t (&)[na], const uint32_t (&)[nb], const Out (&)[8]) \
      const {                                                                                                  \
    __trap();                                                                                                  \
  }
  XK_NO_WMMA(wmma11_f16, float, 8, 8)
  XK_NO_WMMA(wmma11_bf16, float, 8, 8)
  XK_NO_WMMA(wmma11_iu8, int32_t, 4, 4)
  XK_NO_WMMA(wmma11_iu4, int32_t, 2, 2)
  XK_NO_WMMA(wmma12_f16, float, 4, 4)
  XK_NO_WMMA(wmma12_bf16, float, 4, 4)
  XK_NO_WMMA(wmma12_iu8, int32_t, 2, 2)
  XK_NO_WMMA(wmma12_iu4, int32_t, 1, 1)
  XK_NO_WMMA(wmma12_fp8, float, 2, 2)
#undef XK_NO_WMMA
#define XK_NO_MFMA(name, Out, na)                                                                            \
  __device__ __forceinline__ void name(Out (&)[4], const uint32_t (&)[na], const uint32_t (&)[na], const Out (&)[4]) \
      const {                                                                                                  \
    __trap();                                                                                                  \
  }
  XK_NO_MFMA(mfma_f32_k4, float, 1)
  XK_NO_MFMA(mfma_f16_k16, float, 2)
  XK_NO_MFMA(mfma_bf16_k16, float, 2)
  XK_NO_MFMA(mfma_bf16_k8, float, 1)
  XK_NO_MFMA(mfma_i8_k16, int32_t, 1)
  XK_NO_MFMA(mfma_i8_k32, int32_t, 2)
  XK_NO_MFMA(mfma_fp8_k32, float, 2)
#undef XK_NO_MFMA

#endif  // __HIP__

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
#if defined(__HIP__)
    // HIP's own atomicMin has no signed 64-bit form; the compiler's atomic does them all.
    return static_cast<T>(
        __hip_atomic_fetch_min(asNative(p), static_cast<Native<T>>(v), __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT));
#else
    return static_cast<T>(::atomicMin(asNative(p), static_cast<Native<T>>(v)));
#endif
  }
  template <typename T>
  __device__ __forceinline__ T atomicMax(T* p, T v) const {
#if defined(__HIP__)
    return static_cast<T>(
        __hip_atomic_fetch_max(asNative(p), static_cast<Native<T>>(v), __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT));
#else
    return static_cast<T>(::atomicMax(asNative(p), static_cast<Native<T>>(v)));
#endif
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

#endif  // __CUDACC__ || __HIP__

}  // namespace xk
