// The warp form of a matrix body on the simulated card: the 32 lanes of one warp run the body at
// once, each value that differs from lane to lane held as 32 values side by side, and a warp
// matrix call computes the instruction for all of them in one step instead of meeting lane by lane.
// It is the same body, instantiated with `WarpThread`: nothing of the kernel is written again.
//
// A body has a warp form when it compiles with `WarpThread` as its thread type and its
// registration says so (`withWarpLanes`). Such a body holds its per-lane values as
// `LaneValue<Thread, T>`, reaches memory through `t.load` and `t.store`, and takes only branches
// that every lane of the warp takes alike. WarpThread offers only what that needs:
// - `threadIdx.x` is a `WarpIndex`: `threadIdx.x & m` is each lane's value, `threadIdx.x >> s`
//   with s of 5 or more the warp's number (the same in every lane: the form runs only blocks
//   whose x extent is a multiple of 32, so a warp's lanes share every bit from the fifth up);
//   `threadIdx.y`, `threadIdx.z`, `blockIdx`, `blockDim` and `gridDim` are the warp's own;
// - `WarpLanes` of integers combine with each other and with integers by + - * / % & | ^ << >>,
//   lane by lane, in the type the scalar expression has;
// - `WarpLanes` of integers compared with each other or with integers give each lane's test (a
//   `WarpTest`), which `laneSelect(c, a, b)` (each lane's a where its test holds, else its b) and
//   `anyLane(c)` (whether it holds in some lane) read: a loop `while (anyLane(c))` that changes
//   only the lanes whose test holds is a branch of the whole warp, each lane ending where its
//   thread's `while (c)` ends (kernel_source.h gives both for one thread);
// - `globalX()`: each lane's index in the grid along x;
// - `load(p, i)`: with an integer index, the value every lane reads; with lane indices, each
//   lane's element; `store(p, i, v)` writes each lane's value to its element, in lane order;
// - `exitIf(c)` with each lane's test: true when every lane leaves, false when none does. When the
//   lanes disagree, the warp form stops there (exitIf answers true) and the runner runs the warp's
//   lanes one by one, so a body calls it before it writes anything: lanes that part after a store
//   fail the launch. Only a body without barriers parts (its lanes then run one after the other);
// - the warp matrix calls of `KernelThread` (the NVIDIA ones without sparse metadata), with each
//   register a `WarpLanes` of the lanes' words; the simulated card computes them exactly as it
//   does for the lanes one by one, with the same faults and the same refusals.
// Shared memory, barriers, other collectives, atomics, fault points, timers and other
// lane-dependent branches are not there: a body that needs them runs lane by lane. The runner takes the warp form
// only on a processor with AVX2 and FMA (hostHasAvx2Fma), a card whose warps have 32 lanes and a
// block whose x extent is a multiple of 32; elsewhere, and with the baseline forms forced, the
// lanes run one by one, with the same bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "hal/runtime/gpu_kernel.h"

namespace xk {

// The form's helpers are all taken inline where the form is run, without the sanitizers' checks of
// the references and pointers they pass among themselves: those checks, taken inline, held every
// 32-lane value at an address of its own, so that the values went through memory at each step. The
// helpers keep the undefined-behaviour checks of the lanes' arithmetic (shifts, signed overflow,
// division by zero), which are the body's own.
#define XK_WARP_INLINE \
  [[gnu::always_inline, gnu::no_sanitize("address", "null", "alignment", "object-size", "vptr", "pointer-overflow", "bounds")]]

// Lanes of a warp the warp form runs at once.
inline constexpr uint32_t kWarpFormLanes = 32;

// A value in each lane of a warp, lane l at v[l], as one vector of the host (the compiler splits
// it into the processor's registers), so that a lane-by-lane step is a few instructions.
template <typename T>
struct WarpVector;
#define XK_WARP_VECTOR(T)                                                          \
  template <>                                                                      \
  struct WarpVector<T> {                                                           \
    typedef T type __attribute__((vector_size(kWarpFormLanes * sizeof(T))));      \
  };
XK_WARP_VECTOR(signed char)
XK_WARP_VECTOR(unsigned char)
XK_WARP_VECTOR(short)
XK_WARP_VECTOR(unsigned short)
XK_WARP_VECTOR(int)
XK_WARP_VECTOR(unsigned int)
XK_WARP_VECTOR(long)
XK_WARP_VECTOR(unsigned long)
XK_WARP_VECTOR(long long)
XK_WARP_VECTOR(unsigned long long)
XK_WARP_VECTOR(float)
XK_WARP_VECTOR(double)
#undef XK_WARP_VECTOR

template <typename T>
struct WarpLanes {
  static_assert(std::is_arithmetic_v<T>, "warp lanes hold numbers");
  using Vector = typename WarpVector<T>::type;
  Vector v;

  WarpLanes() = default;
  XK_WARP_INLINE static WarpLanes of(Vector x) {
    WarpLanes r;
    r.v = x;
    return r;
  }
  // The value in every lane (a body's `LaneValue<Thread, float> acc = 0.0f`), each lane's bits x's.
  XK_WARP_INLINE WarpLanes(T x) {  // NOLINT(google-explicit-constructor): the scalar form converts alike
    // An integer is broadcast: written lane by lane, a zero (every register a body packs starts
    // from one) became a string store to memory, which cost more than the packing itself. A float
    // is written lane by lane, which keeps its bits whatever they are.
    if constexpr (std::is_integral_v<T>) {
      v = Vector{} + x;
    } else {
      for (uint32_t l = 0; l < kWarpFormLanes; ++l) v[l] = x;
    }
  }
  // Each lane's value converted as the scalar body converts it (an index widened to size_t, a
  // byte to a word).
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_integral_v<U> && std::is_integral_v<T>>>
  XK_WARP_INLINE WarpLanes(const WarpLanes<U>& o) : v(__builtin_convertvector(o.v, Vector)) {}  // NOLINT(google-explicit-constructor)
};

template <typename T>
struct IsWarpLanes : std::false_type {};
template <typename T>
struct IsWarpLanes<WarpLanes<T>> : std::true_type {};

namespace warp_detail {
template <typename T>
struct Scalar {
  using type = T;
};
template <typename T>
struct Scalar<WarpLanes<T>> {
  using type = T;
};
template <typename A, typename B>
inline constexpr bool kIntegerLanes =
    (IsWarpLanes<A>::value || IsWarpLanes<B>::value) && std::is_integral_v<typename Scalar<A>::type> &&
    std::is_integral_v<typename Scalar<B>::type>;
// x's lanes in R: a scalar in every lane, lanes converted as the scalar expression converts them.
template <typename R, typename T>
XK_WARP_INLINE inline typename WarpLanes<R>::Vector as(const T& x) {
  if constexpr (IsWarpLanes<T>::value) {
    if constexpr (std::is_same_v<typename Scalar<T>::type, R>)
      return x.v;
    else
      return __builtin_convertvector(x.v, typename WarpLanes<R>::Vector);
  } else {
    return WarpLanes<R>(static_cast<R>(x)).v;
  }
}
}  // namespace warp_detail

// Lane by lane, in the type the scalar operands give (a shift in the left operand's).
#define XK_WARP_LANES_OPERATOR(op)                                                                    \
  template <typename A, typename B, typename = std::enable_if_t<warp_detail::kIntegerLanes<A, B>>>     \
  XK_WARP_INLINE inline auto operator op(const A& a, const B& b) {                              \
    using R = decltype(std::declval<typename warp_detail::Scalar<A>::type>() op                        \
                       std::declval<typename warp_detail::Scalar<B>::type>());                         \
    if constexpr (!IsWarpLanes<B>::value) /* a scalar stays one, so a constant stays known */          \
      return WarpLanes<R>::of(warp_detail::as<R>(a) op static_cast<R>(b));                              \
    else if constexpr (!IsWarpLanes<A>::value)                                                          \
      return WarpLanes<R>::of(static_cast<R>(a) op warp_detail::as<R>(b));                              \
    else                                                                                                \
      return WarpLanes<R>::of(warp_detail::as<R>(a) op warp_detail::as<R>(b));                          \
  }
XK_WARP_LANES_OPERATOR(+)
XK_WARP_LANES_OPERATOR(-)
XK_WARP_LANES_OPERATOR(*)
XK_WARP_LANES_OPERATOR(/)
XK_WARP_LANES_OPERATOR(%)
XK_WARP_LANES_OPERATOR(&)
XK_WARP_LANES_OPERATOR(|)
XK_WARP_LANES_OPERATOR(^)
XK_WARP_LANES_OPERATOR(<<)
XK_WARP_LANES_OPERATOR(>>)
#undef XK_WARP_LANES_OPERATOR

// Each lane's test of a comparison of lanes of T: all bits of the lane's T set where it holds.
template <typename T>
struct WarpTest {
  typename WarpLanes<T>::Vector v;
};

namespace warp_detail {
enum class Compare { kLess, kLessEqual, kGreater, kGreaterEqual, kEqual, kNotEqual };
// A comparison of two warps' lanes of T, a host vector register at a time: written over the whole
// warp at once, GCC compares it lane by lane in scalar code.
template <Compare Op, typename T>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline WarpTest<T> compare(
    const typename WarpLanes<T>::Vector& a, const typename WarpLanes<T>::Vector& b) {
  typedef T Part __attribute__((vector_size(32)));
  constexpr size_t kParts = sizeof(a) / sizeof(Part);
  WarpTest<T> r;
  for (size_t k = 0; k < kParts; ++k) {
    Part x, y;
    std::memcpy(&x, reinterpret_cast<const char*>(&a) + k * sizeof(Part), sizeof(Part));
    std::memcpy(&y, reinterpret_cast<const char*>(&b) + k * sizeof(Part), sizeof(Part));
    decltype(x < y) test;
    if constexpr (Op == Compare::kLess) test = x < y;
    if constexpr (Op == Compare::kLessEqual) test = x <= y;
    if constexpr (Op == Compare::kGreater) test = x > y;
    if constexpr (Op == Compare::kGreaterEqual) test = x >= y;
    if constexpr (Op == Compare::kEqual) test = x == y;
    if constexpr (Op == Compare::kNotEqual) test = x != y;
    std::memcpy(reinterpret_cast<char*>(&r.v) + k * sizeof(Part), &test, sizeof(Part));
  }
  return r;
}
}  // namespace warp_detail

// Lane by lane, in the type the scalar operands give.
#define XK_WARP_LANES_COMPARISON(op, name)                                                            \
  template <typename A, typename B, typename = std::enable_if_t<warp_detail::kIntegerLanes<A, B>>>     \
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline auto operator op(const A& a, const B& b) { \
    using R = std::common_type_t<typename warp_detail::Scalar<A>::type, typename warp_detail::Scalar<B>::type>; \
    return warp_detail::compare<warp_detail::Compare::name, R>(warp_detail::as<R>(a), warp_detail::as<R>(b)); \
  }
XK_WARP_LANES_COMPARISON(<, kLess)
XK_WARP_LANES_COMPARISON(<=, kLessEqual)
XK_WARP_LANES_COMPARISON(>, kGreater)
XK_WARP_LANES_COMPARISON(>=, kGreaterEqual)
XK_WARP_LANES_COMPARISON(==, kEqual)
XK_WARP_LANES_COMPARISON(!=, kNotEqual)
#undef XK_WARP_LANES_COMPARISON

// Each lane's a where its test holds, else its b, in the type the scalar `c ? a : b` has; the
// values are as wide as the compared ones.
template <typename C, typename A, typename B, typename = std::enable_if_t<warp_detail::kIntegerLanes<A, B> || std::is_integral_v<A>>>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline auto laneSelect(const WarpTest<C>& c, const A& a,
                                                                                           const B& b) {
  using R = std::common_type_t<typename warp_detail::Scalar<A>::type, typename warp_detail::Scalar<B>::type>;
  static_assert(sizeof(R) == sizeof(C), "a lane test selects values as wide as the compared ones");
  const auto m = reinterpret_cast<const typename WarpLanes<R>::Vector&>(c.v);
  return WarpLanes<R>::of((m & warp_detail::as<R>(a)) | (~m & warp_detail::as<R>(b)));
}

namespace warp_detail {
// The lanes' tests folded into one word: each bit set in some lane (Or) or in every lane.
template <typename C, bool Or>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline uint64_t foldTests(const WarpTest<C>& c) {
  uint64_t words[sizeof(c.v) / sizeof(uint64_t)];
  std::memcpy(words, &c.v, sizeof words);
  uint64_t folded = words[0];
  for (size_t k = 1; k < sizeof words / sizeof words[0]; ++k) folded = Or ? folded | words[k] : folded & words[k];
  return folded;
}
}  // namespace warp_detail

// Whether the test holds in some lane, and in every lane.
template <typename C>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline bool anyLane(const WarpTest<C>& c) {
  return warp_detail::foldTests<C, true>(c) != 0;
}
template <typename C>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline bool allLanes(const WarpTest<C>& c) {
  return warp_detail::foldTests<C, false>(c) == ~uint64_t{0};
}

// Each lane's float as its bits (kernel_source.h's floatBits, lane by lane).
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline WarpLanes<uint32_t> floatBits(const WarpLanes<float>& x) {
  WarpLanes<uint32_t> r;
  std::memcpy(&r.v, &x.v, sizeof r.v);
  return r;
}

// threadIdx.x of a warp whose first lane is thread `base` (a multiple of 32).
struct WarpIndex {
  uint32_t base = 0;
  template <typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] WarpLanes<std::common_type_t<uint32_t, U>> operator&(U m) const {
    using R = std::common_type_t<uint32_t, U>;
    WarpLanes<R> r;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) r.v[l] = static_cast<R>(base + l) & static_cast<R>(m);
    return r;
  }
  // The warp's number at that scale: the same in every lane.
  template <typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
  XK_WARP_INLINE uint32_t operator>>(U s) const {
    if (s < 5 || s > 31) throw std::logic_error("a warp form shifts threadIdx.x by 5 to 31 bits only");
    return base >> s;
  }
};

// Where a warp form starts: the block, the warp's first thread (x0, y, z), the simulated card and
// its memory, which holds the warp's loads and stores to what its lanes may reach (KernelMemory).
struct WarpStart {
  Dim3 blockIdx, blockDim, gridDim;
  uint32_t x0 = 0, y = 0, z = 0;
  KernelThread::Host* host = nullptr;
  KernelMemory memory{};
};

// One warp of a block as a body's thread (see the top of this file).
class WarpThread {
 public:
  template <typename T>
  using Value = WarpLanes<T>;

  struct Index {
    WarpIndex x;
    uint32_t y = 0, z = 0;
  };
  Index threadIdx;
  Dim3 blockIdx, blockDim, gridDim;

  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] explicit WarpThread(const WarpStart& s)
      : blockIdx(s.blockIdx), blockDim(s.blockDim), gridDim(s.gridDim), m_host(s.host), m_memory(s.memory) {
    threadIdx.x = WarpIndex{s.x0};
    threadIdx.y = s.y;
    threadIdx.z = s.z;
    m_call.op = KernelThread::WarpOp::kMma;
    m_call.mask = 0xFFFFFFFFu;
  }

  // Loads and stores reach what the lanes may reach, every lane's element held to it (see
  // KernelMemory) before any is read or written.
  //
  // The value every lane reads.
  template <typename T, typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  XK_WARP_INLINE T load(const T* p, I i, const char* file = __builtin_FILE(),
                                unsigned line = __builtin_LINE()) const {
    const uintptr_t at = KernelThread::elementAt(p, i);
    if (!m_memory.quickHolds(at)) [[unlikely]]
      KernelThread::checkAccess(m_host, m_memory, at, sizeof(T), false, file, line);
    return p[i];
  }
  // Each lane's element.
  template <typename T, typename I>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] WarpLanes<T> load(
      const T* p, const WarpLanes<I>& i, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) const {
    checkLanes(p, i, false, file, line);
    T r[kWarpFormLanes];
#pragma GCC unroll 32
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) r[l] = p[i.v[l]];
    WarpLanes<T> out;
    std::memcpy(&out.v, r, sizeof r);
    return out;
  }
  // Each lane's index in the grid along x (KernelThread::globalX).
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] WarpLanes<uint64_t> globalX() const {
    WarpLanes<uint64_t> r;
    const uint64_t base = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x.base;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) r.v[l] = base + l;
    return r;
  }
  // Each lane writes its value to its element, lane 0 first; nothing once the lanes have parted.
  template <typename T, typename I>
  XK_WARP_INLINE void store(T* p, const WarpLanes<I>& i, const WarpLanes<T>& v,
                                    const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    if (m_parted) return;
    checkLanes(p, i, true, file, line);
    m_stored = true;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) p[i.v[l]] = v.v[l];
  }
  XK_WARP_INLINE bool exitIf(bool c) const { return c || m_parted; }
  // True when every lane leaves here; when only some do, the lanes part (see the top).
  template <typename C>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] bool exitIf(const WarpTest<C>& c) {
    if (m_parted || allLanes(c)) return true;
    if (!anyLane(c)) return false;
    if (m_stored) throw std::logic_error("the lanes of a body's warp form part after it stored");
    m_parted = true;
    return true;
  }
  // For the runner: whether the lanes parted (then it runs the warp's lanes one by one).
  bool parted() const { return m_parted; }

  using Words = WarpLanes<uint32_t>;
  XK_WARP_INLINE void mma_m8n8k16_s8(WarpLanes<int32_t> (&d)[2], const Words (&a)[1], const Words (&b)[1],
                      const WarpLanes<int32_t> (&c)[2], bool satfinite = false, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k16S8, a, b, c, d, satfinite, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k32_s8(WarpLanes<int32_t> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                       const WarpLanes<int32_t> (&c)[4], bool satfinite = false, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32S8, a, b, c, d, satfinite, file, line);
  }
  XK_WARP_INLINE void mma_m8n8k32_s4(WarpLanes<int32_t> (&d)[2], const Words (&a)[1], const Words (&b)[1],
                      const WarpLanes<int32_t> (&c)[2], bool satfinite = false, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k32S4, a, b, c, d, satfinite, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k64_s4(WarpLanes<int32_t> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                       const WarpLanes<int32_t> (&c)[4], bool satfinite = false, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k64S4, a, b, c, d, satfinite, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k8_f16(WarpLanes<float> (&d)[4], const Words (&a)[2], const Words (&b)[1],
                       const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8F16, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k16_f16(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16F16, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k8_bf16(WarpLanes<float> (&d)[4], const Words (&a)[2], const Words (&b)[1],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Bf16, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k16_bf16(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16Bf16, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k8_tf32(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Tf32, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k32_e4m3(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E4m3, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k32_e5m2(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2, a, b, c, d, false, file, line);
  }
  XK_WARP_INLINE void mma_m16n8k32_e5m2_e4m3(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                              const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2E4m3, a, b, c, d, false, file, line);
  }

 private:
  // The warp's registers go to the card as they are: a register's WarpLanes is its 32 lanes'
  // words side by side, and an instruction's registers follow each other, which is the register by
  // register order the card reads (Host::warpMatrix). D may be C.
  template <size_t NA, size_t NB, size_t NC, typename C>
  XK_WARP_INLINE void matrix(MmaKind kind, const Words (&a)[NA], const Words (&b)[NB], const WarpLanes<C> (&c)[NC],
              WarpLanes<C> (&d)[NC], bool satfinite, const char* file, unsigned line) {
    static_assert(sizeof(C) == 4 && sizeof(Words) == kWarpFormLanes * 4 && sizeof(WarpLanes<C>) == kWarpFormLanes * 4,
                  "a register of the warp is its lanes' words side by side");
    if (m_host == nullptr) throw std::logic_error("warp matrix call outside a simulated launch");
    m_call.mma = kind;
    m_call.satfinite = satfinite;
    m_call.a = reinterpret_cast<const uint32_t*>(&a[0]);
    m_call.b = reinterpret_cast<const uint32_t*>(&b[0]);
    m_call.c = &c[0];
    m_call.d = &d[0];
    m_call.file = file;
    m_call.line = line;
    m_host->warpMatrix(m_call);
  }

  // Every lane's element of an access at p[i], at the cost of one compare beside the lanes' bound:
  // the OR of the lanes' indices (a negative one sign-extended, so that it fails) is at least the
  // highest, and every lane's element lies below the quick limit when that bound is below the
  // elements p has before it (`room`, which depends on p alone, so that a loop over one operand
  // computes it once). Failing that (a warp near the card's end, lanes far apart, or memory that is
  // not the card's), checkEachLane.
  template <typename T, typename I>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] void checkLanes(const T* p, const WarpLanes<I>& i,
                                                                                 bool store, const char* file,
                                                                                 unsigned line) const {
    if (orOfLanes(i) < room<T>(p)) [[likely]]
      return;
    checkEachLane(p, i, store, file, line);
  }
  // The elements of T from p to the quick limit, rounded up (an index below it reaches an element
  // that starts below the limit); none when p does not lie below it.
  template <typename T>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] uint64_t room(const T* p) const {
    static_assert((sizeof(T) & (sizeof(T) - 1)) == 0, "an element's size is a power of two");
    const uint64_t from = reinterpret_cast<uintptr_t>(p) - m_memory.base;
    const uint64_t bytes = m_memory.quick - KernelMemory::least(m_memory.quick, from);
    return (bytes >> std::countr_zero(sizeof(T))) + ((bytes & (sizeof(T) - 1)) != 0);
  }
  template <typename I>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] static uint64_t orOfLanes(const WarpLanes<I>& i) {
    using W = std::conditional_t<std::is_signed_v<I>, int64_t, std::make_unsigned_t<I>>;
    typedef uint64_t Quad __attribute__((vector_size(32)));
    const auto wide = __builtin_convertvector(i.v, typename WarpLanes<W>::Vector);
    Quad acc;
    std::memcpy(&acc, &wide, sizeof acc);
    for (size_t k = 1; k < sizeof wide / sizeof acc; ++k) {
      Quad part;
      std::memcpy(&part, reinterpret_cast<const char*>(&wide) + k * sizeof acc, sizeof part);
      acc |= part;
    }
    // Halves folded into one word, then the word's parts into the lanes' width.
    acc |= __builtin_shufflevector(acc, acc, 2, 3, 2, 3);
    acc |= __builtin_shufflevector(acc, acc, 1, 1, 1, 1);
    uint64_t bound = acc[0];
    for (size_t bits = 32; bits >= 8 * sizeof(W); bits /= 2) bound |= bound >> bits;
    return sizeof(W) == 8 ? bound : bound & ((uint64_t{1} << (8 * sizeof(W))) - 1);
  }
  // The lanes' offsets compared side by side, and the closer look (KernelThread::checkAccess) lane by
  // lane only for a lane that the quick compare does not hold.
  template <typename T, typename I>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] void checkEachLane(const T* p, const WarpLanes<I>& i,
                                                                                    bool store, const char* file,
                                                                                    unsigned line) const {
    using Offsets = WarpLanes<uint64_t>::Vector;
    const Offsets at = __builtin_convertvector(i.v, Offsets) * uint64_t{sizeof(T)} +
                       (reinterpret_cast<uintptr_t>(p) - m_memory.base);
    const auto outside = at >= m_memory.quick;
    bool any = false;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) any |= outside[l] != 0;
    if (!any) [[likely]]
      return;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l)
      if (outside[l] != 0)
        KernelThread::checkAccess(m_host, m_memory, m_memory.base + at[l], sizeof(T), store, file, line);
  }

  KernelThread::Host* m_host = nullptr;
  KernelMemory m_memory;
  KernelThread::WarpCall m_call;
  bool m_parted = false;
  bool m_stored = false;
};

// Runs the body's warp form over the warp that starts at `s` and answers whether its lanes parted.
// Compiled for AVX2 with everything the body calls inlined into it, so that its lanes go through the
// vector unit; called only where the runner takes the warp form.
template <typename Args, void (*Body)(WarpThread&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten]] bool warpTwinThunk(const WarpStart& s, const void* args) {
  WarpThread t(s);
  Body(t, *static_cast<const Args*>(args));
  return t.parted();
}

// A registration with the body's warp form: Body is `&body<WarpThread>`.
template <typename Args, void (*Body)(WarpThread&, const Args&)>
constexpr KernelInfo withWarpLanes(KernelInfo k) {
  k.warp_twin = &warpTwinThunk<Args, Body>;
  return k;
}

// The warp form of a body whose every access is held inside its arguments' bounds, left out of the
// sanitized build's address and undefined-behaviour checks; docs/tests.md lists each such body with
// the test that holds its accesses to its bounds. The body's templates are XK_HOST_INLINE and the
// one with its loops also XK_HOST_UNCHECKED (kernel_source.h), so that it is taken inline here
// while its lane-by-lane form keeps its address checks. Every member of WarpThread and WarpLanes is
// taken inline (always_inline); the few with arrays or whole warps' values of their own (the lane
// tests among them) are unchecked themselves, since a checked function taken into an unchecked one
// leaves its arrays' scope marks on the stack. The sanitized build compiles it at the release
// build's -O3 (XK_UNCHECKED_WARP_LEVEL), as it does the unchecked lane form: the INT8 and INT4
// kernels' warp forms took two fifths longer at -O1, the exact FP16 kernels' a tenth.
#if defined(__SANITIZE_ADDRESS__)
#define XK_UNCHECKED_WARP_LEVEL , gnu::optimize("O3")
#else
#define XK_UNCHECKED_WARP_LEVEL
#endif
template <typename Args, void (*Body)(WarpThread&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::no_sanitize("address", "undefined") XK_UNCHECKED_WARP_LEVEL]] bool uncheckedWarpTwinThunk(
    const WarpStart& s, const void* args) {
  WarpThread t(s);
  Body(t, *static_cast<const Args*>(args));
  return t.parted();
}
template <typename Args, void (*Body)(WarpThread&, const Args&)>
constexpr KernelInfo withUncheckedWarpLanes(KernelInfo k) {
  k.warp_twin = &uncheckedWarpTwinThunk<Args, Body>;
  return k;
}

}  // namespace xk
