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
// - `load(p, i)`: with an integer index, the value every lane reads; with lane indices, each
//   lane's element; `store(p, i, v)` writes each lane's value to its element, in lane order;
// - the warp matrix calls of `KernelThread` (the NVIDIA ones without sparse metadata), with each
//   register a `WarpLanes` of the lanes' words; the simulated card computes them exactly as it
//   does for the lanes one by one, with the same faults and the same refusals.
// Shared memory, barriers, other collectives, atomics, fault points, timers and lane-dependent
// branches are not there: a body that needs them runs lane by lane. The runner takes the warp form
// only on a processor with AVX2 and FMA (hostHasAvx2Fma), a card whose warps have 32 lanes and a
// block whose x extent is a multiple of 32; elsewhere, and with the baseline forms forced, the
// lanes run one by one, with the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "hal/runtime/gpu_kernel.h"

namespace xk {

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
  [[gnu::always_inline]] static WarpLanes of(Vector x) {
    WarpLanes r;
    r.v = x;
    return r;
  }
  // The value in every lane (a body's `LaneValue<Thread, float> acc = 0.0f`), each lane's bits x's.
  [[gnu::always_inline]] WarpLanes(T x) {  // NOLINT(google-explicit-constructor): the scalar form converts alike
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
  [[gnu::always_inline]] WarpLanes(const WarpLanes<U>& o) : v(__builtin_convertvector(o.v, Vector)) {}  // NOLINT(google-explicit-constructor)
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
[[gnu::always_inline]] inline typename WarpLanes<R>::Vector as(const T& x) {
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
  [[gnu::always_inline]] inline auto operator op(const A& a, const B& b) {                              \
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
  [[gnu::always_inline]] uint32_t operator>>(U s) const {
    if (s < 5 || s > 31) throw std::logic_error("a warp form shifts threadIdx.x by 5 to 31 bits only");
    return base >> s;
  }
};

// Where a warp form starts: the block, the warp's first thread (x0, y, z) and the simulated card.
struct WarpStart {
  Dim3 blockIdx, blockDim, gridDim;
  uint32_t x0 = 0, y = 0, z = 0;
  KernelThread::Host* host = nullptr;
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
      : blockIdx(s.blockIdx), blockDim(s.blockDim), gridDim(s.gridDim), m_host(s.host) {
    threadIdx.x = WarpIndex{s.x0};
    threadIdx.y = s.y;
    threadIdx.z = s.z;
    m_call.op = KernelThread::WarpOp::kMma;
    m_call.mask = 0xFFFFFFFFu;
  }

  // The value every lane reads.
  template <typename T, typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  [[gnu::always_inline]] T load(const T* p, I i) const {
    return p[i];
  }
  // Each lane's element.
  template <typename T, typename I>
  [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] WarpLanes<T> load(const T* p, const WarpLanes<I>& i) const {
    T r[kWarpFormLanes];
#pragma GCC unroll 32
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) r[l] = p[i.v[l]];
    WarpLanes<T> out;
    std::memcpy(&out.v, r, sizeof r);
    return out;
  }
  // Each lane writes its value to its element, lane 0 first.
  template <typename T, typename I>
  [[gnu::always_inline]] void store(T* p, const WarpLanes<I>& i, const WarpLanes<T>& v) const {
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) p[i.v[l]] = v.v[l];
  }
  [[gnu::always_inline]] bool exitIf(bool c) const { return c; }

  using Words = WarpLanes<uint32_t>;
  [[gnu::always_inline]] void mma_m8n8k16_s8(WarpLanes<int32_t> (&d)[2], const Words (&a)[1], const Words (&b)[1],
                      const WarpLanes<int32_t> (&c)[2], bool satfinite = false, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k16S8, a, b, c, d, satfinite, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k32_s8(WarpLanes<int32_t> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                       const WarpLanes<int32_t> (&c)[4], bool satfinite = false, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32S8, a, b, c, d, satfinite, file, line);
  }
  [[gnu::always_inline]] void mma_m8n8k32_s4(WarpLanes<int32_t> (&d)[2], const Words (&a)[1], const Words (&b)[1],
                      const WarpLanes<int32_t> (&c)[2], bool satfinite = false, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM8n8k32S4, a, b, c, d, satfinite, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k64_s4(WarpLanes<int32_t> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                       const WarpLanes<int32_t> (&c)[4], bool satfinite = false, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k64S4, a, b, c, d, satfinite, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k8_f16(WarpLanes<float> (&d)[4], const Words (&a)[2], const Words (&b)[1],
                       const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8F16, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k16_f16(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16F16, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k8_bf16(WarpLanes<float> (&d)[4], const Words (&a)[2], const Words (&b)[1],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Bf16, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k16_bf16(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k16Bf16, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k8_tf32(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                        const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k8Tf32, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k32_e4m3(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E4m3, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k32_e5m2(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                         const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                         unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2, a, b, c, d, false, file, line);
  }
  [[gnu::always_inline]] void mma_m16n8k32_e5m2_e4m3(WarpLanes<float> (&d)[4], const Words (&a)[4], const Words (&b)[2],
                              const WarpLanes<float> (&c)[4], const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE()) {
    matrix(MmaKind::kM16n8k32E5m2E4m3, a, b, c, d, false, file, line);
  }

 private:
  // The warp's registers go to the card as they are: a register's WarpLanes is its 32 lanes'
  // words side by side, and an instruction's registers follow each other, which is the register by
  // register order the card reads (Host::warpMatrix). D may be C.
  template <size_t NA, size_t NB, size_t NC, typename C>
  [[gnu::always_inline]] void matrix(MmaKind kind, const Words (&a)[NA], const Words (&b)[NB], const WarpLanes<C> (&c)[NC],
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

  KernelThread::Host* m_host = nullptr;
  KernelThread::WarpCall m_call;
};

// Runs the body's warp form over the warp that starts at `s`. Compiled for AVX2 with everything the
// body calls inlined into it, so that its lanes go through the vector unit; called only where the
// runner takes the warp form.
template <typename Args, void (*Body)(WarpThread&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten]] void warpTwinThunk(const WarpStart& s, const void* args) {
  WarpThread t(s);
  Body(t, *static_cast<const Args*>(args));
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
// taken inline (always_inline); the few with arrays of their own are unchecked themselves, since a
// checked function taken into an unchecked one leaves its arrays' scope marks on the stack.
template <typename Args, void (*Body)(WarpThread&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::no_sanitize("address", "undefined")]] void uncheckedWarpTwinThunk(
    const WarpStart& s, const void* args) {
  WarpThread t(s);
  Body(t, *static_cast<const Args*>(args));
}
template <typename Args, void (*Body)(WarpThread&, const Args&)>
constexpr KernelInfo withUncheckedWarpLanes(KernelInfo k) {
  k.warp_twin = &uncheckedWarpTwinThunk<Args, Body>;
  return k;
}

}  // namespace xk
