// Registration of a kernel with the GPU runtime layer: its NVIDIA device code (launched through
// the CUDA runtime), its AMD code objects (launched through the HIP runtime's module calls) and
// its simulated form (run by the simulated card). A module defines one
// `KernelInfo` per kernel and launches it through `GpuRuntime::launch`.
//
// A kernel is written once as a body (see kernel_source.h: `XK_DEFINE_BODY_KERNEL` in the .cu,
// `makeBodyKernel` in the .cpp). Only kernels the host cannot run as written keep a behavioural
// twin, registered with `makeKernel` beside an `XK_DEFINE_CUDA_KERNEL`:
//
//   // my_kernels.cu (NVIDIA device code, compiled by nvcc):
//   namespace { __global__ void spinKernel(volatile int* latch, uint64_t budget) { ... } }
//   XK_DEFINE_CUDA_KERNEL(kSpinKernelCuda, spinKernel, SpinArgs, a.latch, a.budget)
//
//   // my_kernels.cpp:
//   XK_DECLARE_CUDA_KERNEL(kSpinKernelCuda)
//   static void spinTwin(xk::KernelThread& t, const SpinArgs& a) { ... }
//   const xk::KernelInfo kSpinKernel = xk::makeKernel<SpinArgs, spinTwin>("spinKernel",
//                                                                         XK_CUDA_KERNEL(kSpinKernelCuda));
//
// A twin computes what the kernel computes for one thread: it reads its indices from the
// `KernelThread`, uses `shared` for the block's shared memory, calls `sync` where the kernel has
// a block barrier (then register with `KernelTraits::barriers`) and the atomics below where the
// kernel uses atomics. Device pointers of the simulated card are host addresses; a body's
// `t.load` and `t.store` hold them to what a card's thread reaches (KernelMemory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "hal/runtime/gpu_types.h"
#include "hal/runtime/pattern_memory.h"

namespace xk {

struct LaneStart;
struct WarpStart;

struct LaunchShape {
  Dim3 grid;
  Dim3 block;
  size_t shared_bytes = 0;  // dynamic shared memory per block
  GpuStream stream = nullptr;
};

template <typename T>
[[gnu::always_inline]] inline T twinAtomicAdd(T* p, T v);
template <typename T>
[[gnu::always_inline]] inline T twinAtomicOr(T* p, T v);
template <typename T>
[[gnu::always_inline]] inline T twinAtomicExch(T* p, T v);
template <typename T>
[[gnu::always_inline]] inline T twinAtomicCas(T* p, T expected, T desired);
template <typename T>
[[gnu::always_inline]] inline T twinAtomicMax(T* p, T v);
template <typename T>
[[gnu::always_inline]] inline T twinAtomicMin(T* p, T v);

// The warp matrix instructions a body can call (`KernelThread::mma_...`), named by shape and
// operand type.
enum class MmaKind : uint8_t {
  kM8n8k16S8,
  kM16n8k32S8,
  kM8n8k32S4,
  kM16n8k64S4,
  kSpM16n8k64S8,
  kM16n8k8F16,
  kM16n8k16F16,
  kM16n8k8Bf16,
  kM16n8k16Bf16,
  kM16n8k8Tf32,
  kM16n8k32E4m3,
  kM16n8k32E5m2,
  kM16n8k32E5m2E4m3,
  // AMD wave matrix instructions (32-lane wavefronts), 16 x 16 x 16: gfx11 and gfx12 forms.
  kWmma11F16,
  kWmma11Bf16,
  kWmma11Iu8,
  kWmma11Iu4,
  kWmma12F16,
  kWmma12Bf16,
  kWmma12Iu8,
  kWmma12Iu4,
  kWmma12Fp8,
  // AMD matrix-core instructions (MFMA, 64-lane wavefronts), 16 x 16 output, k as named.
  kMfmaF32K4,
  kMfmaF16K16,
  kMfmaBf16K16,
  kMfmaBf16K8,
  kMfmaI8K16,
  kMfmaI8K32,
  kMfmaFp8K32,
};

// Whether a matrix instruction is one of the AMD wave matrix instructions (WMMA or MFMA).
constexpr bool isAmdMma(MmaKind kind) { return kind >= MmaKind::kWmma11F16; }
// Whether it is an MFMA instruction, which the whole 64-lane wavefront executes.
constexpr bool isAmdMfma(MmaKind kind) { return kind >= MmaKind::kMfmaF32K4; }

// The rates of the card a launch runs on, for a kernel's own duration model.
struct KernelRates {
  double memory_gbps = 0;
  double fp32_tflops = 0;
  double fp64_tflops = 0;
  double fp16_tflops = 0;
  double tensor_tflops = 0;
  uint32_t sm_count = 0;
  uint64_t clock_khz = 0;
  uint64_t l2_bytes = 0;
  uint64_t timer_khz = 0;  // the device timer kernels read: 0 = nanoseconds (NVIDIA)
};

// Thrown by a body's load or store outside what the card's thread reaches (KernelThread::checkAccess),
// or by a behavioural twin at a load its kernel would make outside the card's memory (an address
// computed from what the memory holds): on a card such an access ends the kernel with an
// illegal-address error that every later call of the context answers, and the simulated card
// answers the same. The text says which access and where.
class KernelIllegalAddress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The card memory a simulated launch's loads and stores (`t.load`, `t.store`) reach at the cost of
// one compare: an access of at most kQuickBytes that starts at an offset below `quick` from `base`
// lies wholly in the card's own memory. Every other access takes the closer look of
// `KernelThread::checkAccess`, which lets through what a card's thread may also reach (its block's
// shared memory, its kernel's arguments, constant tables, mapped host memory, a peer's memory) and
// fails the launch at any other address. The default holds every address: a body run without a
// simulated card (a test's threads over host memory) is not checked.
struct KernelMemory {
  // Wide enough that a lane form's rows (a column's elements, a few matrix rows apart) are held by
  // the compare of their first; what it leaves to the closer look, the card's last MiB, holds the
  // card's last allocations only.
  static constexpr uint64_t kQuickBytes = uint64_t{1} << 20;
  uintptr_t base = 0;
  uint64_t quick = ~uint64_t{0};
  uint64_t bytes = ~uint64_t{0};

  // The card's memory [memory, memory + bytes); every address when memory is null.
  static KernelMemory of(const void* memory, uint64_t bytes) {
    if (memory == nullptr) return KernelMemory{};
    return KernelMemory{reinterpret_cast<uintptr_t>(memory), bytes >= kQuickBytes ? bytes - kQuickBytes + 1 : 0,
                        bytes};
  }
  [[gnu::always_inline]] bool quickHolds(uintptr_t at) const { return at - base < quick; }
  // The lesser of two sizes, for the forms' limits: taken inline into every form's thunk with no
  // sanitizer checks of its own (std::min, checked in the sanitized build, stays a call there). In
  // the GNU spelling, which the AMD compiler reads too (it knows no `gnu::no_sanitize`).
  __attribute__((always_inline, no_sanitize("address", "undefined"))) static uint64_t least(uint64_t a, uint64_t b) {
    return b < a ? b : a;
  }
  // [at, at + n) lies in the card's memory.
  bool holds(uintptr_t at, uint64_t n) const { return at - base < bytes && n <= bytes - (at - base); }
};

// What a body or a twin sees of the thread it runs as on the simulated card. Provided by the
// simulated card; its member names are the ones of the card's `DeviceThread` (kernel_source.h).
class KernelThread {
 public:
  Dim3 threadIdx, blockIdx, blockDim, gridDim;

  // A body's per-thread values, its memory and its early exit, written so that its lane form
  // (lane_thread.h) is the same body: here a value of T, reads and writes of the card's memory,
  // and a plain test. A load or store that leaves what the thread may reach fails the launch with
  // an illegal address, as on a card (see KernelMemory); the access's place in the body names it.
  template <typename T>
  using Value = T;
  template <typename T, typename I>
  [[gnu::always_inline]] T load(const T* p, I i, const char* file = __builtin_FILE(),
                                unsigned line = __builtin_LINE()) const {
    const uintptr_t at = elementAt(p, i);
    if (!m_memory.quickHolds(at)) [[unlikely]]
      checkAccess(m_host, m_memory, at, sizeof(T), false, file, line);
    return p[i];
  }
  template <typename T, typename I>
  [[gnu::always_inline]] void store(T* p, I i, T v, const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) const {
    const uintptr_t at = elementAt(p, i);
    if (!m_memory.quickHolds(at)) [[unlikely]]
      checkAccess(m_host, m_memory, at, sizeof(T), true, file, line);
    p[i] = v;
  }
  bool exitIf(bool c) const { return c; }

  // The address of p[i], computed without forming the pointer (which may lie anywhere).
  template <typename T, typename I>
  [[gnu::always_inline]] static uintptr_t elementAt(const T* p, I i) {
    static_assert(std::is_integral_v<I>, "an element index is an integer");
    return reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(i) * sizeof(T);
  }
  struct Host;
  // The closer look at an access of `bytes` bytes at `at` that the quick compare did not hold: returns
  // when the card's thread may make it (see KernelMemory), else throws KernelIllegalAddress naming
  // the access (a load or a store, its size, its address and its place in the body). Returns at once
  // without a host: a body run without a simulated card.
  // The memory is taken by value: a reference to a thread's own would make the whole thread escape
  // into the call, so that a lane form's thread could no longer live in registers.
  [[gnu::cold, gnu::noinline]] static void checkAccess(Host* host, KernelMemory memory, uintptr_t at, uint64_t bytes,
                                                       bool store, const char* file, unsigned line);

  uint32_t threadRank() const { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
  uint64_t blockRank() const { return blockIdx.x + uint64_t{gridDim.x} * (blockIdx.y + uint64_t{gridDim.y} * blockIdx.z); }
  uint64_t globalX() const { return uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; }

  // The block's shared memory: the kernel's static shared bytes, then (from the next 16-byte
  // boundary) the dynamic ones; `dynamicShared` is where the dynamic ones begin.
  template <typename T>
  T* shared() const { return reinterpret_cast<T*>(m_shared); }
  template <typename T>
  T* dynamicShared() const { return reinterpret_cast<T*>(m_shared + m_dynamic_offset); }
  size_t sharedBytes() const { return m_shared_bytes; }

  // Atomics of the card, answering the old value. Blocks of a simulated launch run on several
  // host threads, so data shared between blocks goes through these.
  template <typename T>
  [[gnu::always_inline]] T atomicAdd(T* p, T v) const { return twinAtomicAdd(p, v); }
  template <typename T>
  [[gnu::always_inline]] T atomicOr(T* p, T v) const { return twinAtomicOr(p, v); }
  template <typename T>
  [[gnu::always_inline]] T atomicExch(T* p, T v) const { return twinAtomicExch(p, v); }
  template <typename T>
  [[gnu::always_inline]] T atomicCas(T* p, T expected, T desired) const { return twinAtomicCas(p, expected, desired); }
  template <typename T>
  [[gnu::always_inline]] T atomicMin(T* p, T v) const { return twinAtomicMin(p, v); }
  template <typename T>
  [[gnu::always_inline]] T atomicMax(T* p, T v) const { return twinAtomicMax(p, v); }

  // Block barrier. Only for kernels registered with barriers.
  void sync();

  // Warp collectives, with the card's semantics (`__shfl_sync` and its kin): every lane named in
  // `mask` must call the same collective with the same mask (and width); the call returns once
  // they all have. Values are 4- or 8-byte integers or floating-point numbers. `width` is a power
  // of two up to 32 that splits the warp into segments. Only for kernels registered with
  // barriers. The simulated card is stricter than a card: a lane of the mask that has exited,
  // lanes meeting at different collectives, a lane outside its own mask, or a shuffle reading a
  // lane outside the mask fail the launch with a text that names the cause. These collectives are
  // written for 32-lane warps: on a card whose wavefronts have 64 lanes (gfx9), a lane past 31
  // that calls one fails the launch.
  template <typename T>
  T shfl(uint32_t mask, T v, int src_lane, int width = 32, const char* file = __builtin_FILE(),
         unsigned line = __builtin_LINE()) {
    return shuffle(WarpOp::kShflIdx, mask, v, static_cast<uint32_t>(src_lane), width, file, line);
  }
  template <typename T>
  T shfl_up(uint32_t mask, T v, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
            unsigned line = __builtin_LINE()) {
    return shuffle(WarpOp::kShflUp, mask, v, delta, width, file, line);
  }
  template <typename T>
  T shfl_down(uint32_t mask, T v, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
              unsigned line = __builtin_LINE()) {
    return shuffle(WarpOp::kShflDown, mask, v, delta, width, file, line);
  }
  template <typename T>
  T shfl_xor(uint32_t mask, T v, int lane_mask, int width = 32, const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    return shuffle(WarpOp::kShflXor, mask, v, static_cast<uint32_t>(lane_mask), width, file, line);
  }
  // Bit i set when lane i of `mask` has `pred` true.
  uint32_t ballot(uint32_t mask, bool pred, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return static_cast<uint32_t>(vote(WarpOp::kBallot, mask, pred, file, line));
  }
  bool any(uint32_t mask, bool pred, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return vote(WarpOp::kAny, mask, pred, file, line) != 0;
  }
  bool all(uint32_t mask, bool pred, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return vote(WarpOp::kAll, mask, pred, file, line) != 0;
  }
  void syncwarp(uint32_t mask = 0xFFFFFFFFu, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    vote(WarpOp::kSyncwarp, mask, false, file, line);
  }
  // The compute unit that runs this thread's wave, and how many ids there are. On NVIDIA cards the
  // multiprocessor id; on AMD cards the form `unitIdScheme` names.
  uint32_t smid() const { return m_host ? m_host->unitWord(m_smid, threadRank()) : m_smid; }
  uint32_t nsmid() const { return m_nsmid; }
  // How `smid` names a unit: 0 an NVIDIA multiprocessor id, 1 an AMD HW_ID1 word (gfx10 and
  // gfx11), 2 the gfx12 multiprocessor id. And the AMD generation (major gfx number), 0 on NVIDIA.
  uint32_t unitIdScheme() const { return m_unit_scheme; }
  uint32_t gfxGeneration() const { return m_generation; }
  // Cycle counter at the card's clock rate, and the global timer in nanoseconds; both advance
  // with the card's clock (which tests may run faster than real time).
  uint64_t clock64() const;
  uint64_t globaltimerNs() const;
  // The device timer a body waits on: the global timer's nanoseconds on NVIDIA cards, the
  // real-time counter on AMD cards (whose rate the host reads from the runtime). The simulated
  // card runs a launch's threads in turn rather than at once, so each thread's timer starts at the
  // launch's start and advances one microsecond (the timer's resolution) at every read, as if
  // every thread ran from the launch's start; a body timed by it registers its duration as a model.
  uint64_t timerTicks() const;

  // What a behavioural twin may know of the launch it stands in for (a body never asks: on a card
  // the hardware itself answers). Blocks run on `placed_units` units in turn: block r on the unit
  // of slot r mod placed_units.
  struct TwinView {
    KernelRates card;
    uint32_t placed_units = 1;
    uint32_t threads_per_unit = 1536;  // resident threads one unit holds
    double stall = 1;                  // > 1: the card stalled for (stall - 1) of the launch's time
    // The card's own memory: every address of [memory, memory + memory_bytes) may be read (what
    // was never written reads as zeros). Null when the card has none.
    const std::byte* memory = nullptr;
    uint64_t memory_bytes = 0;
  };
  const TwinView& twinView() const;

  // A value the body computed, passed through a named point (`site`, a literal) where a
  // miscomputing SM would show: the identity on the card; on a simulated card with an
  // sm_miscompute fault on this block's SM, the value with the fault's bits flipped (the low
  // bits of its mask for a 4-byte value).
  template <typename T>
  T faultPoint(T v, const char* site) const {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "fault points carry 4- or 8-byte values");
    if (m_sm_fault_count == 0) return v;
    const uint64_t mask = smFaultMask(site);
    if (mask == 0) return v;
    if constexpr (sizeof(T) == 4) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      bits ^= static_cast<uint32_t>(mask);
      std::memcpy(&v, &bits, 4);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      bits ^= mask;
      std::memcpy(&v, &bits, 8);
    }
    return v;
  }
  // The bits this block's SM flips at `site` (0 when it computes right): the XOR of every
  // sm_miscompute fault of the launch's kernel on this SM that names the site or none.
  uint64_t smFaultMask(const char* site) const;

  // Warp-wide matrix multiply-accumulate, D = A·B + C, with the card's fragment layouts: each
  // lane passes its registers of A, B and C and receives its registers of D (d may be c). Every
  // lane of the full warp calls it. Integer forms (s8, s4; sparse A with its metadata) wrap in
  // 32 bits, or clamp with `satfinite`; floating-point forms (f16, bf16, tf32, e4m3, e5m2)
  // accumulate in f32.
  void mma_m8n8k16_s8(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1], const int32_t (&c)[2],
                      bool satfinite = false, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k16S8, a, b, c, d, 0, satfinite, file, line);
  }
  void mma_m16n8k32_s8(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const int32_t (&c)[4],
                       bool satfinite = false, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32S8, a, b, c, d, 0, satfinite, file, line);
  }
  void mma_m8n8k32_s4(int32_t (&d)[2], const uint32_t (&a)[1], const uint32_t (&b)[1], const int32_t (&c)[2],
                      bool satfinite = false, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k32S4, a, b, c, d, 0, satfinite, file, line);
  }
  void mma_m16n8k64_s4(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const int32_t (&c)[4],
                       bool satfinite = false, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k64S4, a, b, c, d, 0, satfinite, file, line);
  }
  // Sparse A: a holds the kept half of each row (two of every four elements), `meta` where they stand.
  void mma_sp_m16n8k64_s8(int32_t (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[4], const int32_t (&c)[4],
                          uint32_t meta, bool satfinite = false, const char* file = __builtin_FILE(),
                          unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kSpM16n8k64S8, a, b, c, d, meta, satfinite, file, line);
  }
  void mma_m16n8k8_f16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[1], const float (&c)[4],
                       const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8F16, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k16_f16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                        const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16F16, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k8_bf16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[1], const float (&c)[4],
                        const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Bf16, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k16_bf16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                         const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16Bf16, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k8_tf32(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                        const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Tf32, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k32_e4m3(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                         const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E4m3, a, b, c, d, 0, false, file, line);
  }
  void mma_m16n8k32_e5m2(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                         const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2, a, b, c, d, 0, false, file, line);
  }
  // E5M2 A times E4M3 B.
  void mma_m16n8k32_e5m2_e4m3(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4],
                              const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2E4m3, a, b, c, d, 0, false, file, line);
  }

  // AMD wave matrix multiply-accumulate, D = A·B + C over a 16 x 16 x 16 tile, with the fragment
  // layouts of the card's generation (gfx11: each lane holds a whole row of A and a whole column of
  // B, lanes 16-31 repeating lanes 0-15; gfx12: each half-wave holds half of k). Elements are packed
  // lowest first: f16, bf16 two to a register, iu8 and fp8 (OCP E4M3) four, iu4 eight. Integer forms
  // take signed operands and wrap in 32 bits; floating-point forms accumulate in f32. Every lane of
  // the wavefront calls it.
  void wmma11_f16(float (&d)[8], const uint32_t (&a)[8], const uint32_t (&b)[8], const float (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma11F16, a, b, c, d, 0, false, file, line);
  }
  void wmma11_bf16(float (&d)[8], const uint32_t (&a)[8], const uint32_t (&b)[8], const float (&c)[8],
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma11Bf16, a, b, c, d, 0, false, file, line);
  }
  void wmma11_iu8(int32_t (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4], const int32_t (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma11Iu8, a, b, c, d, 0, false, file, line);
  }
  void wmma11_iu4(int32_t (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2], const int32_t (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma11Iu4, a, b, c, d, 0, false, file, line);
  }
  void wmma12_f16(float (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4], const float (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma12F16, a, b, c, d, 0, false, file, line);
  }
  void wmma12_bf16(float (&d)[8], const uint32_t (&a)[4], const uint32_t (&b)[4], const float (&c)[8],
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma12Bf16, a, b, c, d, 0, false, file, line);
  }
  void wmma12_iu8(int32_t (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2], const int32_t (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma12Iu8, a, b, c, d, 0, false, file, line);
  }
  void wmma12_iu4(int32_t (&d)[8], const uint32_t (&a)[1], const uint32_t (&b)[1], const int32_t (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma12Iu4, a, b, c, d, 0, false, file, line);
  }
  void wmma12_fp8(float (&d)[8], const uint32_t (&a)[2], const uint32_t (&b)[2], const float (&c)[8],
                  const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kWmma12Fp8, a, b, c, d, 0, false, file, line);
  }

  // AMD matrix-core multiply-accumulate (MFMA), D = A·B + C over a 16 x 16 tile with the k the name
  // gives, executed by all 64 lanes of the wavefront (cards of the gfx9 generations). Lane l holds
  // row l % 16 of A and column l % 16 of B over its quarter of k (k = (l / 16)·k/4 + i), and column
  // l % 16 of C and D in rows 4·(l / 16) + v. Packing as for the WMMA forms: f32 one to a register,
  // f16 and bf16 two, i8 and fp8 (FNUZ E4M3) four. Every lane of the wavefront calls it.
  void mfma_f32_k4(float (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1], const float (&c)[4],
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaF32K4, a, b, c, d, 0, false, file, line);
  }
  void mfma_f16_k16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2], const float (&c)[4],
                    const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaF16K16, a, b, c, d, 0, false, file, line);
  }
  void mfma_bf16_k16(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2], const float (&c)[4],
                     const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaBf16K16, a, b, c, d, 0, false, file, line);
  }
  void mfma_bf16_k8(float (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1], const float (&c)[4],
                    const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaBf16K8, a, b, c, d, 0, false, file, line);
  }
  void mfma_i8_k16(int32_t (&d)[4], const uint32_t (&a)[1], const uint32_t (&b)[1], const int32_t (&c)[4],
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaI8K16, a, b, c, d, 0, false, file, line);
  }
  void mfma_i8_k32(int32_t (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2], const int32_t (&c)[4],
                   const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaI8K32, a, b, c, d, 0, false, file, line);
  }
  void mfma_fp8_k32(float (&d)[4], const uint32_t (&a)[2], const uint32_t (&b)[2], const float (&c)[4],
                    const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kMfmaFp8K32, a, b, c, d, 0, false, file, line);
  }

  // One lane's part in a warp collective, handed to the simulated card; `result` (or the lane's
  // D registers) is filled in when the collective completes.
  enum class WarpOp : uint8_t { kShflIdx, kShflUp, kShflDown, kShflXor, kBallot, kAny, kAll, kSyncwarp, kMma };
  struct WarpCall {
    WarpOp op = WarpOp::kSyncwarp;
    uint32_t mask = 0;
    uint32_t width = 32;
    uint32_t operand = 0;  // source lane, delta or lane mask
    uint64_t value = 0;    // the lane's bits, or its predicate
    uint64_t result = 0;
    const char* file = "";
    unsigned line = 0;
    // kMma: the instruction and the lane's registers.
    MmaKind mma = MmaKind::kM8n8k16S8;
    bool satfinite = false;
    uint32_t meta = 0;
    const uint32_t* a = nullptr;
    const uint32_t* b = nullptr;
    const void* c = nullptr;  // int32_t or float registers
    void* d = nullptr;
  };

  // Set by the simulated card.
  struct Host {
    virtual void barrier() = 0;
    virtual void warp(WarpCall& call) = 0;
    // A whole warp's matrix instruction at once (a body's warp form, warp_thread.h): `call` names
    // the instruction and holds the warp's registers register by register, register r of lane l
    // at a[r * 32 + l] (b, c and d alike); the D registers are filled in, or it throws.
    virtual void warpMatrix(WarpCall& call) = 0;
    virtual uint64_t nowNs() = 0;
    virtual uint64_t clockKhz() = 0;
    virtual uint64_t counterMask() { return ~uint64_t{0}; }
    // The cycle counter's reading: nowNs() at clockKhz(), within counterMask().
    virtual uint64_t cycles();
    virtual uint64_t timerKhz() { return 0; }  // 0: the timer counts nanoseconds
    virtual uint64_t launchStartNs() { return 0; }
    // The id `smid` answers for a thread of the block placed on `unit`.
    virtual uint32_t unitWord(uint32_t unit, uint32_t) { return unit; }
    virtual const TwinView& twinView() = 0;
    // Whether a thread of the launch may make an access of `bytes` bytes at `at` outside the card's
    // own memory: its block's shared memory, its kernel's arguments, a constant table of the
    // program, mapped host memory or the memory of a peer it has access to.
    virtual bool reaches(uintptr_t, uint64_t, bool /*store*/) { return false; }

   protected:
    ~Host() = default;
  };
  Host* m_host = nullptr;
  KernelMemory m_memory;  // the card's memory, for load and store
  std::byte* m_shared = nullptr;
  size_t m_shared_bytes = 0;
  size_t m_dynamic_offset = 0;
  uint32_t m_smid = 0;  // the unit the block runs on
  uint32_t m_nsmid = 1;
  // The sm_miscompute faults of this block's SM: a mask and a site (null: every site).
  struct SmFault {
    uint64_t xor_mask = 0;
    const char* site = nullptr;
  };
  const SmFault* m_sm_faults = nullptr;
  size_t m_sm_fault_count = 0;
  uint32_t m_unit_scheme = 0;
  uint32_t m_generation = 0;
  mutable uint64_t m_timer_reads = 0;  // this thread's reads of timerTicks

 private:
  void collective(WarpCall& call);
  void matrix(MmaKind kind, const uint32_t* a, const uint32_t* b, const void* c, void* d, uint32_t meta,
              bool satfinite, const char* file, unsigned line) {
    WarpCall call;
    call.op = WarpOp::kMma;
    call.mask = 0xFFFFFFFFu;
    call.mma = kind;
    call.satfinite = satfinite;
    call.meta = meta;
    call.a = a;
    call.b = b;
    call.c = c;
    call.d = d;
    call.file = file;
    call.line = line;
    collective(call);
  }
  template <typename T>
  T shuffle(WarpOp op, uint32_t mask, T v, uint32_t operand, int width, const char* file, unsigned line) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "warp shuffles move 4- or 8-byte values");
    WarpCall call;
    call.op = op;
    call.mask = mask;
    call.width = static_cast<uint32_t>(width);
    call.operand = operand;
    std::memcpy(&call.value, &v, sizeof(T));
    call.file = file;
    call.line = line;
    collective(call);
    T out;
    std::memcpy(&out, &call.result, sizeof(T));
    return out;
  }
  uint64_t vote(WarpOp op, uint32_t mask, bool pred, const char* file, unsigned line) {
    WarpCall call;
    call.op = op;
    call.mask = mask;
    call.value = pred ? 1 : 0;
    call.file = file;
    call.line = line;
    collective(call);
    return call.result;
  }
};

// Device atomics for twins (named apart from the device functions of .cu files); blocks of a
// simulated launch may run on several host threads. Sequentially consistent, as std::atomic_ref's
// defaults; integers through GCC's builtins on the word itself, inlined wherever they are called
// (std::atomic_ref is an object, with a frame of its own in the sanitized build, and a body left
// out of the sanitizers' checks could not take its calls inline).
template <typename T>
[[gnu::always_inline]] inline T twinAtomicAdd(T* p, T v) {
  if constexpr (std::is_integral_v<T>) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
  } else {
    return std::atomic_ref<T>(*p).fetch_add(v);
  }
}
template <typename T>
[[gnu::always_inline]] inline T twinAtomicOr(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
template <typename T>
[[gnu::always_inline]] inline T twinAtomicExch(T* p, T v) {
  if constexpr (std::is_integral_v<T>) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
  } else {
    return std::atomic_ref<T>(*p).exchange(v);
  }
}
template <typename T>
[[gnu::always_inline]] inline T twinAtomicCas(T* p, T expected, T desired) {
  if constexpr (std::is_integral_v<T>) {
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  } else {
    std::atomic_ref<T>(*p).compare_exchange_strong(expected, desired);
  }
  return expected;
}
template <typename T>
[[gnu::always_inline]] inline T twinAtomicMax(T* p, T v) {
  if constexpr (std::is_integral_v<T>) {
    T cur = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (cur < v && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return cur;
  } else {
    std::atomic_ref<T> a(*p);
    T cur = a.load();
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
    return cur;
  }
}
template <typename T>
[[gnu::always_inline]] inline T twinAtomicMin(T* p, T v) {
  if constexpr (std::is_integral_v<T>) {
    T cur = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (v < cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return cur;
  } else {
    std::atomic_ref<T> a(*p);
    T cur = a.load();
    while (v < cur && !a.compare_exchange_weak(cur, v)) {
    }
    return cur;
  }
}

// The NVIDIA side of a kernel, defined by XK_DEFINE_CUDA_KERNEL in a .cu file. Every function
// answers the CUDA status; `launch` answers the launch's status without clearing it.
struct CudaKernelOps {
  int (*launch)(const LaunchShape& shape, const void* args);
  int (*attributes)(FuncAttributes* out);
  int (*setMaxDynamicShared)(int bytes);
  int (*occupancy)(int* blocks, int block_size, size_t dynamic_shared, unsigned flags);
};

// The AMD side of a kernel: the program's embedded code objects (one per target, see
// cmake/hip_code_objects.cmake) and the kernel's symbol in them. Launched through the HIP
// runtime's module calls; a card whose architecture has no code object has no kernel image.
struct HipCodeObject {
  const char* target;  // "gfx1030"
  const unsigned char* begin;
  const unsigned char* end;
};
struct HipKernelOps {
  std::span<const HipCodeObject> (*objects)();
  const char* symbol;
};

struct KernelTraits {
  bool barriers = false;        // the twin calls KernelThread::sync or a warp collective
  uint32_t static_shared = 0;   // bytes of shared memory the kernel declares statically
  uint32_t twin_stack = 64 << 10;  // host stack per simulated thread when barriers are used
  // Null for a kernel of an ordinary .cu, whose device code is built for the build's
  // architectures; for a kernel of an architecture-specific source the suffix of its name
  // ("sm90a", "sm100a", "sm120f"), whose architectures alone its device code holds.
  const char* arch_specific = nullptr;
  // 0: the simulated card runs the twin for every thread of the grid. Otherwise it runs the twin
  // only for the blocks that hold the first `twin_threads` threads (at least one block): a twin
  // whose contract is a few words need not run the grid of a heater. The launch still lasts its
  // model or its work.
  uint64_t twin_threads = 0;
};

// Where a launch writes its result, for the simulated card's wrong-output fault.
using KernelOutputFn = std::span<std::byte> (*)(const void* args);

// A kernel's form for a simulated card that holds its memory as pattern ranges (pattern_memory.h).
using RangeTwinFn = RangeTwinResult (*)(PatternMemory& memory, const void* args, const LaunchShape& shape,
                                        std::string* what);

// The device words one launch reads from memory, for the simulated card's DRAM read counters:
// fills at most `capacity` addresses, answers how many it filled, and sets `reads` to the times
// each of them is read.
using KernelDramReadsFn = size_t (*)(const void* args, const void** addresses, size_t capacity, uint64_t* reads);

// The arithmetic unit class a kernel's operations run on, for the simulated card's rates.
enum class KernelPrecision : uint8_t { fp32, fp64, fp16, tensor };

// What one launch asks of a card: bytes it moves in device memory (reads and writes) and the
// arithmetic operations it performs (a fused multiply-add counts two). The simulated card times
// a launch by this work over its rates: its bytes go at the rate of the memory `memory` lies in
// (host memory mapped into the card, or an allocation the driver placed in system memory, goes at
// the card's host link rate; null, or the card's own memory, at its memory rate).
struct KernelWork {
  uint64_t memory_bytes = 0;
  uint64_t operations = 0;
  KernelPrecision precision = KernelPrecision::fp32;
  const void* memory = nullptr;
};
using KernelWorkFn = KernelWork (*)(const void* args, const LaunchShape& shape);

// Nanoseconds one launch lasts on a card with these rates.
using KernelModelFn = uint64_t (*)(const void* args, const LaunchShape& shape, const KernelRates& card);
// The share (0 to 1) of the card's full load one launch draws: how far it moves the card's power
// and heat. A kernel that keeps only some of the card's units busy draws less than all of them.
using KernelLoadFn = double (*)(const void* args, const LaunchShape& shape, const KernelRates& card);

struct KernelInfo {
  const char* name = "";
  void (*twin)(KernelThread&, const void* args) = nullptr;  // null: no simulated form
  const CudaKernelOps* cuda = nullptr;                        // null: built without nvcc
  KernelTraits traits;
  KernelOutputFn output = nullptr;
  size_t args_size = 0;
  // The simulated card's duration of a launch: `model_ns` when given, else `work` over the card's
  // rates, else a launch's fixed cost plus one operation per thread.
  KernelWorkFn work = nullptr;
  KernelModelFn model_ns = nullptr;
  KernelLoadFn load = nullptr;  // null: the full load
  const HipKernelOps* hip = nullptr;  // null: NVIDIA-only, or built without hipcc
  RangeTwinFn range_twin = nullptr;    // null: on a range card its memory is materialised first
  KernelDramReadsFn dram_reads = nullptr;  // null: its reads are not counted
  // The body's lane form (lane_thread.h, `withLanes`): a tile of 16 x lane_rows threads at once,
  // answering whether its lanes parted. null: one thread at a time.
  bool (*lane_twin)(const LaneStart& start, const void* args) = nullptr;
  uint32_t lane_rows = 0;
  // The body's warp form (warp_thread.h, `withWarpLanes`): the 32 lanes of one warp at once;
  // answers whether the lanes parted. null: lane by lane.
  bool (*warp_twin)(const WarpStart& start, const void* args) = nullptr;
};

// A kernel registration with its work (or duration model) for the simulated card.
constexpr KernelInfo withWork(KernelInfo k, KernelWorkFn work) {
  k.work = work;
  return k;
}
constexpr KernelInfo withModel(KernelInfo k, KernelModelFn model) {
  k.model_ns = model;
  return k;
}
constexpr KernelInfo withLoad(KernelInfo k, KernelLoadFn load) {
  k.load = load;
  return k;
}
constexpr KernelInfo withRanges(KernelInfo k, RangeTwinFn twin) {
  k.range_twin = twin;
  return k;
}
constexpr KernelInfo withDramReads(KernelInfo k, KernelDramReadsFn reads) {
  k.dram_reads = reads;
  return k;
}

template <typename Args, void (*Twin)(KernelThread&, const Args&)>
void kernelTwinThunk(KernelThread& t, const void* args) {
  Twin(t, *static_cast<const Args*>(args));
}

template <typename Args, void (*Twin)(KernelThread&, const Args&)>
constexpr KernelInfo makeKernel(const char* name, const CudaKernelOps* cuda, KernelTraits traits = {},
                                KernelOutputFn output = nullptr) {
  return KernelInfo{name, &kernelTwinThunk<Args, Twin>, cuda, traits, output, sizeof(Args), nullptr, nullptr, nullptr, nullptr};
}

// The same with the kernel's AMD side (XK_HIP_KERNEL).
template <typename Args, void (*Twin)(KernelThread&, const Args&)>
constexpr KernelInfo makeKernel(const char* name, const CudaKernelOps* cuda, const HipKernelOps* hip,
                                KernelTraits traits = {}, KernelOutputFn output = nullptr) {
  KernelInfo k = makeKernel<Args, Twin>(name, cuda, traits, output);
  k.hip = hip;
  return k;
}

}  // namespace xk

#ifdef XK_HAVE_CUDA
#define XK_DECLARE_CUDA_KERNEL(ops) \
  namespace xk::cuda_kernels {      \
  extern const ::xk::CudaKernelOps ops; \
  }
#define XK_CUDA_KERNEL(ops) (&::xk::cuda_kernels::ops)
#else
#define XK_DECLARE_CUDA_KERNEL(ops)
#define XK_CUDA_KERNEL(ops) (static_cast<const ::xk::CudaKernelOps*>(nullptr))
#endif

// The AMD side of a kernel whose source has an AMD form: XK_DECLARE_HIP_KERNEL(symbol) at file
// scope of the .cpp, then XK_HIP_KERNEL(symbol) where the registration takes it. Without hipcc
// the kernel has no AMD side.
#ifdef XK_HAVE_HIP
namespace xk::hip_kernels {
std::span<const ::xk::HipCodeObject> program();
}
#define XK_DECLARE_HIP_KERNEL(symbol)                                                        \
  namespace xk::hip_kernels {                                                                \
  inline constexpr ::xk::HipKernelOps symbol##_hip{&::xk::hip_kernels::program, #symbol}; \
  }
#define XK_HIP_KERNEL(symbol) (&::xk::hip_kernels::symbol##_hip)
#else
#define XK_DECLARE_HIP_KERNEL(symbol)
#define XK_HIP_KERNEL(symbol) (static_cast<const ::xk::HipKernelOps*>(nullptr))
#endif
