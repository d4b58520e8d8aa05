// The lane form of a body on the simulated card: a tile of a block's threads (sixteen neighbours
// along x, threadIdx.x x0 .. x0 + 15, times `Rows` neighbours along y, one z) run the body at once,
// each value that differs from thread to thread held as one lane a thread in the host's vector
// registers. Every lane keeps its own thread's order of operations, and a fused step is the
// instruction a thread's `fmaf`/`fma` runs (kernel_source.h) with the operands in the same places,
// so each lane's bits are its thread's, NaN payloads included. It is the same body, instantiated
// with `LaneThread<Rows>`: nothing of the kernel is written again.
//
// A body has a lane form when it compiles with `LaneThread` as its thread type, and its registration
// says so (`withLanes`). Such a body holds its per-thread values as `LaneValue<Thread, T>`, reaches
// memory through `t.load` and `t.store`, and leaves early only through `t.exitIf`. LaneThread offers
// only what that needs:
// - `threadIdx.x` and `threadIdx.y` are `LaneIndex`es (lane (lx, ly) holds x0 + lx and y0 + ly);
//   `threadIdx.z`, `blockIdx`, `blockDim` and `gridDim` are its threads' own;
// - a LaneIndex plus or times an unsigned integer, and the sum of an index along x and one along y
//   only, are LaneIndexes (each lane's sum or product); an index along x is not multiplied, so that
//   a row's lanes stay neighbours;
// - a LaneIndex compared with an integer is a `LaneMask`; masks and bools combine with `||`;
// - `load(p, i)`: with an integer index, the value every lane reads; with a LaneIndex, each lane's
//   element (a row's sixteen side by side when the index runs along x); `store(p, i, v)` writes each
//   lane's value to its element, in the threads' order;
// - `fmaf`/`fma` of lane values and values every lane shares;
// - `exitIf(c)`: true when every lane leaves. When the lanes disagree, the lane form stops there
//   (exitIf answers true) and the runner runs the tile's threads one at a time, so a body calls it
//   before it writes anything: lanes that part after a store fail the launch.
// Shared memory, barriers, warp collectives, atomics, fault points and timers are not there: a body
// that uses them runs one thread at a time. The runner takes the lane form only on a processor with
// AVX2 and FMA (hostHasAvx2Fma) and a block whose x extent is a multiple of sixteen and y extent a
// multiple of Rows; elsewhere, and with the baseline forms forced, every thread runs as a
// `KernelThread`, with the same bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "hal/runtime/gpu_kernel.h"

// Every helper of the lane form is taken inline where the form is run (GCC's `flatten` takes
// nothing inline whose sanitizer checks differ from its caller's) and has no sanitizer checks of its
// own: the sanitizer's address checks are those of the thunk it is taken into (laneTwinThunk keeps
// them, uncheckedLaneTwinThunk leaves them out), and a helper's own undefined-behaviour checks would
// watch only unsigned index arithmetic and its vectors' slots, below their constant counts. The
// comparisons' lambdas take the GNU spelling, the one GCC applies to a lambda's call operator.
#define XK_LANE_INLINE [[gnu::always_inline, gnu::no_sanitize("address", "undefined")]]
// The helpers compiled for the vector unit cannot be always_inline (their callers outside a thunk are
// not): `flatten` takes them inline into a thunk whose checks are theirs, the unchecked one.
#define XK_LANE_VECTOR [[gnu::no_sanitize("address", "undefined")]]
#define XK_LANE_LAMBDA __attribute__((always_inline, no_sanitize("address", "undefined")))
// The unchecked lane form is optimised as in the release build also in the sanitized one, whose -O1
// kept a tile's lane values in memory and copied them whole at each step (512 bytes at each k of
// the FP64 chain, most of what the chain cost there).
#if defined(__SANITIZE_ADDRESS__)
#define XK_UNCHECKED_LANE_LEVEL , gnu::optimize("O3")
#else
#define XK_UNCHECKED_LANE_LEVEL
#endif

namespace xk {

// Threads of a row a lane form runs at once.
inline constexpr uint32_t kTwinLanes = 16;

// An unsigned index in each lane of a tile of `Rows` rows: lane (lx, ly) holds base + lx + ly * step
// along x (AlongX), base + ly * step otherwise. `wraps` when some lane's value passed the type's
// top, so that the lanes are not where the formula says.
template <typename T, bool AlongX, uint32_t Rows>
struct LaneIndex {
  static_assert(std::is_unsigned_v<T>, "a lane index is unsigned");
  T base = 0;
  T step = 0;
  bool wraps = false;
  XK_LANE_INLINE T lane(uint32_t lx, uint32_t ly) const {
    return static_cast<T>(base + (AlongX ? lx : 0u) + static_cast<T>(ly) * step);
  }
  // Whether the highest lane passed the type's top.
  XK_LANE_INLINE bool highestWraps() const {
    T top;
    return __builtin_mul_overflow(static_cast<T>(Rows - 1), step, &top) ||
           __builtin_add_overflow(top, static_cast<T>(AlongX ? kTwinLanes - 1 : 0), &top) ||
           __builtin_add_overflow(top, base, &top);
  }
};

template <typename T>
struct IsLaneIndex : std::false_type {};
template <typename T, bool X, uint32_t R>
struct IsLaneIndex<LaneIndex<T, X, R>> : std::true_type {};

template <typename T, bool X, uint32_t R, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
XK_LANE_INLINE inline LaneIndex<std::common_type_t<T, U>, X, R> operator+(const LaneIndex<T, X, R>& a, U u) {
  using C = std::common_type_t<T, U>;
  static_assert(std::is_unsigned_v<C>, "a lane index stays unsigned");
  LaneIndex<C, X, R> r{static_cast<C>(static_cast<C>(a.base) + static_cast<C>(u)), static_cast<C>(a.step), a.wraps};
  r.wraps = r.wraps || r.highestWraps();
  return r;
}
template <typename T, bool X, uint32_t R, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
XK_LANE_INLINE inline LaneIndex<std::common_type_t<T, U>, X, R> operator+(U u, const LaneIndex<T, X, R>& a) {
  return a + u;
}
template <typename T, uint32_t R, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
XK_LANE_INLINE inline LaneIndex<std::common_type_t<T, U>, false, R> operator*(const LaneIndex<T, false, R>& a, U u) {
  using C = std::common_type_t<T, U>;
  static_assert(std::is_unsigned_v<C>, "a lane index stays unsigned");
  LaneIndex<C, false, R> r{static_cast<C>(static_cast<C>(a.base) * static_cast<C>(u)),
                           static_cast<C>(static_cast<C>(a.step) * static_cast<C>(u)), a.wraps};
  r.wraps = r.wraps || r.highestWraps();
  return r;
}
template <typename T, uint32_t R, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
XK_LANE_INLINE inline LaneIndex<std::common_type_t<T, U>, false, R> operator*(U u, const LaneIndex<T, false, R>& a) {
  return a * u;
}
template <typename T, bool X, typename U, bool Y, uint32_t R, typename = std::enable_if_t<!(X && Y)>>
XK_LANE_INLINE inline LaneIndex<std::common_type_t<T, U>, X || Y, R> operator+(const LaneIndex<T, X, R>& a, const LaneIndex<U, Y, R>& b) {
  using C = std::common_type_t<T, U>;
  LaneIndex<C, X || Y, R> r{static_cast<C>(static_cast<C>(a.base) + static_cast<C>(b.base)),
                            static_cast<C>(static_cast<C>(a.step) + static_cast<C>(b.step)), a.wraps || b.wraps};
  r.wraps = r.wraps || r.highestWraps();
  return r;
}

// One bit a lane: lane (lx, ly) is bit ly * 16 + lx.
template <uint32_t Rows>
struct LaneMask {
  static_assert(Rows >= 1 && Rows * kTwinLanes <= 64, "a tile of at most 64 lanes");
  static constexpr uint64_t kAll = Rows * kTwinLanes == 64 ? ~uint64_t{0} : (uint64_t{1} << (Rows * kTwinLanes)) - 1;
  uint64_t bits = 0;
};

// Each lane's comparison, in the type the scalar comparison would use.
template <typename T, bool X, uint32_t R, typename U, typename Compare>
XK_LANE_INLINE inline LaneMask<R> compareLanes(const LaneIndex<T, X, R>& a, U u, Compare cmp) {
  using C = std::common_type_t<T, U>;
  LaneMask<R> m;
  for (uint32_t ly = 0; ly < R; ++ly)
    for (uint32_t lx = 0; lx < kTwinLanes; ++lx)
      m.bits |= uint64_t{cmp(static_cast<C>(a.lane(lx, ly)), static_cast<C>(u))} << (ly * kTwinLanes + lx);
  return m;
}
template <typename T, bool X, uint32_t R, typename U>
XK_LANE_INLINE inline LaneMask<R> operator>=(const LaneIndex<T, X, R>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) XK_LANE_LAMBDA { return x >= y; });
}
template <typename T, bool X, uint32_t R, typename U>
XK_LANE_INLINE inline LaneMask<R> operator<(const LaneIndex<T, X, R>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) XK_LANE_LAMBDA { return x < y; });
}
template <typename T, bool X, uint32_t R, typename U>
XK_LANE_INLINE inline LaneMask<R> operator>(const LaneIndex<T, X, R>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) XK_LANE_LAMBDA { return x > y; });
}
template <typename T, bool X, uint32_t R, typename U>
XK_LANE_INLINE inline LaneMask<R> operator<=(const LaneIndex<T, X, R>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) XK_LANE_LAMBDA { return x <= y; });
}

template <uint32_t R>
XK_LANE_INLINE inline LaneMask<R> operator||(LaneMask<R> a, LaneMask<R> b) {
  return LaneMask<R>{a.bits | b.bits};
}
template <uint32_t R>
XK_LANE_INLINE inline LaneMask<R> operator||(LaneMask<R> a, bool b) {
  return LaneMask<R>{b ? LaneMask<R>::kAll : a.bits};
}
template <uint32_t R>
XK_LANE_INLINE inline LaneMask<R> operator||(bool a, LaneMask<R> b) {
  return b || a;
}

// A float or double in each lane of a tile, as 32-byte vectors of the host, row by row.
template <typename T, uint32_t Rows>
struct Lanes {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "lane values are float or double");
  static constexpr int kPerVector = static_cast<int>(32 / sizeof(T));
  static constexpr int kPerRow = static_cast<int>(kTwinLanes) / kPerVector;  // vectors of a row
  static constexpr int kVectors = kPerRow * static_cast<int>(Rows);
  typedef T Vector __attribute__((vector_size(32)));
  typedef T LooseVector __attribute__((vector_size(32), aligned(alignof(T)), may_alias));

  Vector v[kVectors];

  Lanes() = default;
  // The value in every lane (a body's `LaneValue<Thread, T> acc = 0`). Formed in vector code: GCC
  // splits a vector it forms in baseline code into pieces before the lane form inlines it.
  [[gnu::target("avx2,fma")]] XK_LANE_VECTOR Lanes(T x) {
    const Vector s = splat(x);
    for (int i = 0; i < kVectors; ++i) v[i] = s;
  }
  // Row ly's value in each of its lanes.
  [[gnu::target("avx2,fma")]] XK_LANE_VECTOR void setRow(uint32_t ly, T x) {
    const Vector s = splat(x);
    for (int i = 0; i < kPerRow; ++i) v[ly * kPerRow + i] = s;
  }
  [[gnu::target("avx2,fma")]] XK_LANE_VECTOR static Vector splat(T x) { return splat(x, std::make_index_sequence<kPerVector>{}); }

 private:
  template <size_t... I>
  [[gnu::target("avx2,fma")]] XK_LANE_VECTOR static Vector splat(T x, std::index_sequence<I...>) {
    return Vector{((void)I, x)...};
  }
};

// Lane by lane: fma(x, y, z), rounded once, with the operands where the thread's fmaf/fma puts them
// (kernel_source.h: x in the destination, y then z as sources), so that a NaN's payload is the
// thread's too. Only on a processor with AVX2 and FMA (the runner's condition).
template <uint32_t R>
[[gnu::target("avx2,fma")]] XK_LANE_VECTOR inline Lanes<float, R> laneFma(const Lanes<float, R>& x, const Lanes<float, R>& y,
                                                           const Lanes<float, R>& z) {
  Lanes<float, R> r;
  for (int i = 0; i < Lanes<float, R>::kVectors; ++i) {
    typename Lanes<float, R>::Vector d = x.v[i];
    __asm__("vfmadd213ps %2, %1, %0" : "+x"(d) : "x"(y.v[i]), "x"(z.v[i]));
    r.v[i] = d;
  }
  return r;
}
template <uint32_t R>
[[gnu::target("avx2,fma")]] XK_LANE_VECTOR inline Lanes<double, R> laneFma(const Lanes<double, R>& x, const Lanes<double, R>& y,
                                                            const Lanes<double, R>& z) {
  Lanes<double, R> r;
  for (int i = 0; i < Lanes<double, R>::kVectors; ++i) {
    typename Lanes<double, R>::Vector d = x.v[i];
    __asm__("vfmadd213pd %2, %1, %0" : "+x"(d) : "x"(y.v[i]), "x"(z.v[i]));
    r.v[i] = d;
  }
  return r;
}

template <typename T>
struct LaneRows : std::integral_constant<uint32_t, 0> {};
template <typename T, uint32_t R>
struct LaneRows<Lanes<T, R>> : std::integral_constant<uint32_t, R> {};
template <typename X, typename Y, typename Z>
inline constexpr uint32_t kLaneRows = std::max({LaneRows<X>::value, LaneRows<Y>::value, LaneRows<Z>::value});

// An fma operand as lane values: lane values as they are (not copied: where the build does not take
// a tile's vectors apart into registers, the sanitized one, each copy of one is a copy through
// memory), a value every lane shares put in every lane.
template <typename T, uint32_t R>
XK_LANE_INLINE inline const Lanes<T, R>& asLanes(const Lanes<T, R>& x) {
  return x;
}
template <typename T, uint32_t R, typename S, typename = std::enable_if_t<(LaneRows<S>::value == 0)>>
XK_LANE_INLINE inline Lanes<T, R> asLanes(const S& x) {
  return Lanes<T, R>(x);
}

// A body's fmaf and fma where an operand is lane values; the others are shared by every lane.
template <typename X, typename Y, typename Z, uint32_t R = kLaneRows<X, Y, Z>, typename = std::enable_if_t<(R > 0)>>
XK_LANE_INLINE inline Lanes<float, R> fmaf(const X& x, const Y& y, const Z& z) {
  return laneFma(asLanes<float, R>(x), asLanes<float, R>(y), asLanes<float, R>(z));
}
template <typename X, typename Y, typename Z, uint32_t R = kLaneRows<X, Y, Z>, typename = std::enable_if_t<(R > 0)>>
XK_LANE_INLINE inline Lanes<double, R> fma(const X& x, const Y& y, const Z& z) {
  return laneFma(asLanes<double, R>(x), asLanes<double, R>(y), asLanes<double, R>(z));
}

// Thrown out of a lane form's body at an access its compare does not hold before the lanes have
// stored, or at an index whose lanes wrapped: its thunk answers that the lanes parted.
struct LanesPartAtFarAccess {};

// Where a lane form starts: the block and its first thread (x0, y0, z); the card's memory and the
// simulated card, which hold its loads and stores to what its threads may reach (KernelMemory).
struct LaneStart {
  Dim3 blockIdx, blockDim, gridDim;
  uint32_t x0 = 0, y0 = 0, z = 0;
  KernelMemory memory{};
  KernelThread::Host* host = nullptr;
};

// A tile of a block's threads as a body's thread (see the top of this file).
template <uint32_t Rows>
class LaneThread {
 public:
  template <typename T>
  using Value = Lanes<T, Rows>;

  struct Index {
    LaneIndex<uint32_t, true, Rows> x;
    LaneIndex<uint32_t, false, Rows> y;
    uint32_t z = 0;
  };
  Index threadIdx;
  Dim3 blockIdx, blockDim, gridDim;

  XK_LANE_INLINE explicit LaneThread(const LaneStart& s)
      : blockIdx(s.blockIdx), blockDim(s.blockDim), gridDim(s.gridDim), m_memory(s.memory), m_host(s.host) {
    threadIdx.x = LaneIndex<uint32_t, true, Rows>{s.x0, 0, false};
    threadIdx.y = LaneIndex<uint32_t, false, Rows>{s.y0, 1, false};
    threadIdx.z = s.z;
  }

  // Loads and stores reach what the lanes' threads may reach, every lane's bytes held to it before
  // anything is read or written: one compare of the access's first element against a limit that
  // depends only on the index's row step (see `reachLimit`), so that in a loop the limit is computed
  // once and the compare follows the address. Any other access (the card's last bytes, or memory
  // that is not the card's) parts the lanes before the lanes have stored: the tile runs again
  // thread by thread, whose loads and stores take the closer look (KernelThread::load). Once they
  // have stored, the lanes take the closer look themselves (farAccess).
  //
  // The value every lane reads.
  template <typename T, typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  XK_LANE_INLINE T load(const T* p, I i, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    const uintptr_t at = KernelThread::elementAt(p, i);
    if (!m_memory.quickHolds(at)) [[unlikely]]
      farAccess(at, sizeof(T), 0, 1, false, file, line);
    return p[i];
  }
  // Each lane's element: along x, row ly's sixteen side by side from p[i0 + ly * step] (one read
  // for all rows when they read the same); otherwise the element of its row.
  template <typename T, typename I, bool X>
  XK_LANE_INLINE Lanes<T, Rows> load(const T* p, const LaneIndex<I, X, Rows>& i, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
    using L = Lanes<T, Rows>;
    reachRows(p, i, false, file, line);
    L r;
    if constexpr (X) {
      if (i.step == 0) {
        for (int k = 0; k < L::kPerRow; ++k) {
          r.v[k] = *reinterpret_cast<const typename L::LooseVector*>(p + i.base + k * L::kPerVector);
          for (uint32_t ly = 1; ly < Rows; ++ly) r.v[ly * L::kPerRow + k] = r.v[k];
        }
        return r;
      }
      for (uint32_t ly = 0; ly < Rows; ++ly)
        for (int k = 0; k < L::kPerRow; ++k)
          r.v[ly * L::kPerRow + k] =
              *reinterpret_cast<const typename L::LooseVector*>(p + i.base + ly * i.step + k * L::kPerVector);
    } else {
      for (uint32_t ly = 0; ly < Rows; ++ly) r.setRow(ly, p[i.base + ly * i.step]);
    }
    return r;
  }
  // Each lane writes its value to its element, in the threads' order; nothing once the lanes have
  // parted.
  template <typename T, typename I, bool X>
  XK_LANE_INLINE void store(T* p, const LaneIndex<I, X, Rows>& i, const Lanes<T, Rows>& v, const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    using L = Lanes<T, Rows>;
    if (m_parted) return;
    reachRows(p, i, true, file, line);
    m_stored = true;
    for (uint32_t ly = 0; ly < Rows; ++ly) {
      T* row = p + i.base + ly * i.step;
      if constexpr (X) {
        for (int k = 0; k < L::kPerRow; ++k)
          *reinterpret_cast<typename L::LooseVector*>(row + k * L::kPerVector) = v.v[ly * L::kPerRow + k];
      } else {
        *row = v.v[ly * L::kPerRow + L::kPerRow - 1][L::kPerVector - 1];  // the row's last thread writes last
      }
    }
  }

  // True when every lane leaves here; when only some do, the lanes part (see the top).
  XK_LANE_INLINE bool exitIf(bool all) const { return all || m_parted; }
  XK_LANE_INLINE bool exitIf(LaneMask<Rows> m) {
    if (m_parted || m.bits == LaneMask<Rows>::kAll) return true;
    if (m.bits == 0) return false;
    part();
    return true;
  }

  // For the runner: whether the lanes parted (then it runs the tile's threads one by one).
  XK_LANE_INLINE bool parted() const { return m_parted; }

 private:
  XK_LANE_INLINE void part() {
    if (m_stored) throw std::logic_error("the lanes of a body's lane form part after it stored");
    m_parted = true;
  }

  // The limit below which the offset in the card's memory of an access's first element, for an index
  // of row step `step`, holds every lane's element of the access in the card's memory: its rows lie
  // from the first row's elements to the last's, in that order (an index does not wrap:
  // LaneIndex::wraps), `span` bytes in all. KernelMemory's quick limit holds any access of up to
  // kQuickBytes; a longer span lowers it by what it has beyond.
  template <typename T, bool X>
  XK_LANE_INLINE uint64_t reachLimit(uint64_t step) const {
    constexpr uint64_t kPerRow = X ? kTwinLanes : 1;
    static_assert(kPerRow * sizeof(T) <= KernelMemory::kQuickBytes, "a row's access is held by one compare");
    // Minima and maxima, not branches, so that a loop keeps none of this, only the compare. A step
    // of kFarRows or more stands for kFarRows: its span is beyond any card's memory.
    const uint64_t span = KernelMemory::least(step, kFarRows) * ((Rows - 1) * sizeof(T)) + kPerRow * sizeof(T);
    const uint64_t beyond = span - KernelMemory::least(span, KernelMemory::kQuickBytes);
    return m_memory.quick - KernelMemory::least(m_memory.quick, beyond);
  }
  // Every lane's element of an access at p[i]: along x a row's sixteen side by side (one row when
  // all rows access the same), otherwise one element a row. An index whose lanes wrapped (the
  // lanes are not where the formula says) takes the same compare, against a limit of 0.
  template <typename T, typename I, bool X>
  XK_LANE_INLINE void reachRows(const T* p, const LaneIndex<I, X, Rows>& i, bool store, const char* file, unsigned line) {
    const uintptr_t first = KernelThread::elementAt(p, i.base);
    if (first - m_memory.base < (reachLimit<T, X>(i.step) & (uint64_t{0} - !i.wraps))) [[likely]]
      return;
    if (i.wraps) partAtWrap();
    farAccess(first, sizeof(T), X && i.step == 0 ? 0 : uint64_t{i.step} * sizeof(T), X ? kTwinLanes : 1, store, file,
              line);
  }
  // The lanes part at an index that wrapped (the tile runs again thread by thread, where each
  // thread's index is its own); after they stored they cannot.
  XK_LANE_INLINE void partAtWrap() const {
    if (m_stored) throw std::logic_error("the lanes of a body's lane form part after it stored");
    partAtFarAccess();
  }
  // An access the compare does not hold: `Rows` rows (one when `row_bytes` is 0) `row_bytes` apart
  // from `at`, each of `count` elements of `bytes` bytes side by side. Before the lanes have stored
  // they part here (nothing returns to the body, so that a loop around the access keeps only the
  // compare); after, each element takes KernelThread::checkAccess, which fails the launch at one the
  // lanes' threads may not reach.
  XK_LANE_INLINE void farAccess(uintptr_t at, uint64_t bytes, uint64_t row_bytes, uint32_t count, bool store,
                                const char* file, unsigned line) const {
    if (!m_stored) partAtFarAccess();
    checkFarAccess(m_host, m_memory, at, bytes, row_bytes, count, store, file, line);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void partAtFarAccess() { throw LanesPartAtFarAccess{}; }
  [[gnu::cold, gnu::noinline]] static void checkFarAccess(KernelThread::Host* host, KernelMemory memory, uintptr_t at,
                                                          uint64_t bytes, uint64_t row_bytes, uint32_t count, bool store,
                                                          const char* file, unsigned line) {
    for (uint32_t ly = 0; ly < (row_bytes == 0 ? 1 : Rows); ++ly)
      for (uint32_t k = 0; k < count; ++k)
        KernelThread::checkAccess(host, memory, at + ly * row_bytes + k * bytes, bytes, store, file, line);
  }
  // A row step whose rows' span (three steps of at most 8-byte elements) is beyond any card's memory
  // and far below the size of the address space.
  static constexpr uint64_t kFarRows = uint64_t{1} << 40;

  KernelMemory m_memory;
  KernelThread::Host* m_host = nullptr;
  bool m_parted = false;
  bool m_stored = false;
};

// Runs the body's lane form over the tile that starts at `s` and answers whether its lanes parted.
// Compiled for AVX2 and FMA with everything the body calls inlined into it, so that its lane values
// stay in vector registers; called only where the runner takes the lane form.
template <typename Args, uint32_t Rows, void (*Body)(LaneThread<Rows>&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten]] bool laneTwinThunk(const LaneStart& s, const void* args) {
  LaneThread<Rows> t(s);
  try {
    Body(t, *static_cast<const Args*>(args));
  } catch (const LanesPartAtFarAccess&) {
    return true;
  }
  return t.parted();
}

// A registration with the body's lane form over tiles of 16 x Rows threads: Body is
// `&body<LaneThread<Rows>>`. Rows as the body's live lane values allow: the host has sixteen vector
// registers.
template <typename Args, uint32_t Rows, void (*Body)(LaneThread<Rows>&, const Args&)>
constexpr KernelInfo withLanes(KernelInfo k) {
  k.lane_twin = &laneTwinThunk<Args, Rows, Body>;
  k.lane_rows = Rows;
  return k;
}

// The lane form of a body whose every access is held inside its arguments' bounds, left out of the
// sanitized build's address and undefined-behaviour checks; docs/tests.md lists each such body with
// the test that holds its accesses to its bounds. The body's template is XK_HOST_UNCHECKED and
// XK_HOST_INLINE (kernel_source.h), so that it is taken inline here while its thread by thread form
// keeps its address checks.
template <typename Args, uint32_t Rows, void (*Body)(LaneThread<Rows>&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::no_sanitize("address", "undefined") XK_UNCHECKED_LANE_LEVEL]] bool uncheckedLaneTwinThunk(
    const LaneStart& s, const void* args) {
  LaneThread<Rows> t(s);
  try {
    Body(t, *static_cast<const Args*>(args));
  } catch (const LanesPartAtFarAccess&) {
    return true;
  }
  return t.parted();
}
template <typename Args, uint32_t Rows, void (*Body)(LaneThread<Rows>&, const Args&)>
constexpr KernelInfo withUncheckedLanes(KernelInfo k) {
  k.lane_twin = &uncheckedLaneTwinThunk<Args, Rows, Body>;
  k.lane_rows = Rows;
  return k;
}

}  // namespace xk
