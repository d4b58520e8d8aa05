// The lane form of a body on the simulated card: sixteen neighbouring threads of a block (threadIdx.x
// x0 .. x0 + 15, one y and z) run the body at once, each value that differs from thread to thread
// held as sixteen lanes of the host's vector registers. Every lane keeps its own thread's order of
// operations, and a fused step is the instruction a thread's `fmaf`/`fma` runs (kernel_source.h)
// with the operands in the same places, so each lane's bits are its thread's, NaN payloads
// included. It is the same body, instantiated with `LaneThread`: nothing of the kernel is written
// again.
//
// A body has a lane form when it compiles with `LaneThread` as its thread type, and its registration
// says so (`withLanes`). Such a body holds its per-thread values as `LaneValue<Thread, T>`, reaches
// memory through `t.load` and `t.store`, and leaves early only through `t.exitIf`. LaneThread offers
// only what that needs:
// - `threadIdx.x` is a `LaneIndex` (lane l holds x0 + l); `threadIdx.y`, `.z`, `blockIdx`,
//   `blockDim` and `gridDim` are its threads' own;
// - a LaneIndex plus an unsigned integer is a LaneIndex (each lane's sum); nothing else is done to
//   one, so an index a body multiplies has no lane form;
// - a LaneIndex compared with an integer is a `LaneMask`; masks and bools combine with `||`;
// - `load(p, i)`: with an integer index, the value all lanes read; with a LaneIndex, lane l reads
//   p[i0 + l]; `store(p, i, v)` with a LaneIndex writes lane l's value to p[i0 + l];
// - `fmaf`/`fma` of lane values and values all lanes share;
// - `exitIf(c)`: true when every lane leaves. When the lanes disagree, the lane form stops there
//   (exitIf answers true) and the runner runs those sixteen threads one at a time, so a body calls
//   it before it writes anything: lanes that part after a store fail the launch.
// Shared memory, barriers, warp collectives, atomics, fault points and timers are not there: a body
// that uses them runs one thread at a time. The runner takes the lane form only on a processor with
// AVX2 and FMA (hostHasAvx2Fma) and a block whose x extent is a multiple of sixteen; elsewhere, and
// with the baseline forms forced, every thread runs as a `KernelThread`, with the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "hal/runtime/gpu_kernel.h"

namespace xk {

// Threads a lane form runs at once.
inline constexpr uint32_t kTwinLanes = 16;

// Sixteen neighbouring lanes of an unsigned index: lane l holds base + l. `wraps` when some lane's
// value passed the type's top and came round, so the lanes are not neighbours in memory.
template <typename T>
struct LaneIndex {
  static_assert(std::is_unsigned_v<T>, "a lane index is unsigned");
  T base = 0;
  bool wraps = false;
  T lane(uint32_t l) const { return static_cast<T>(base + l); }
};

// One bit a lane, lane 0 lowest.
struct LaneMask {
  uint32_t bits = 0;
};
inline constexpr uint32_t kAllLanes = (uint32_t{1} << kTwinLanes) - 1;

template <typename T, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
LaneIndex<std::common_type_t<T, U>> operator+(const LaneIndex<T>& a, U u) {
  using R = std::common_type_t<T, U>;
  static_assert(std::is_unsigned_v<R>, "a lane index stays unsigned");
  LaneIndex<R> r;
  r.base = static_cast<R>(static_cast<R>(a.base) + static_cast<R>(u));
  r.wraps = a.wraps || r.base > std::numeric_limits<R>::max() - (kTwinLanes - 1);
  return r;
}
template <typename T, typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
LaneIndex<std::common_type_t<T, U>> operator+(U u, const LaneIndex<T>& a) {
  return a + u;
}

// Each lane's comparison, in the type the scalar comparison would use.
template <typename T, typename U, typename Compare>
LaneMask compareLanes(const LaneIndex<T>& a, U u, Compare cmp) {
  using R = std::common_type_t<T, U>;
  LaneMask m;
  for (uint32_t l = 0; l < kTwinLanes; ++l) m.bits |= uint32_t{cmp(static_cast<R>(a.lane(l)), static_cast<R>(u))} << l;
  return m;
}
template <typename T, typename U>
LaneMask operator>=(const LaneIndex<T>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) { return x >= y; });
}
template <typename T, typename U>
LaneMask operator<(const LaneIndex<T>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) { return x < y; });
}
template <typename T, typename U>
LaneMask operator>(const LaneIndex<T>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) { return x > y; });
}
template <typename T, typename U>
LaneMask operator<=(const LaneIndex<T>& a, U u) {
  return compareLanes(a, u, [](auto x, auto y) { return x <= y; });
}

inline LaneMask operator||(LaneMask a, LaneMask b) { return LaneMask{a.bits | b.bits}; }
inline LaneMask operator||(LaneMask a, bool b) { return LaneMask{b ? kAllLanes : a.bits}; }
inline LaneMask operator||(bool a, LaneMask b) { return b || a; }

// A float or double in each of the sixteen lanes, as 32-byte vectors of the host.
template <typename T>
struct Lanes {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "lane values are float or double");
  static constexpr int kPerVector = static_cast<int>(32 / sizeof(T));
  static constexpr int kVectors = static_cast<int>(kTwinLanes) / kPerVector;
  typedef T Vector __attribute__((vector_size(32)));
  typedef T LooseVector __attribute__((vector_size(32), aligned(alignof(T)), may_alias));

  Vector v[kVectors];

  Lanes() = default;
  // The value in every lane (a body's `LaneValue<Thread, T> acc = 0`). Formed in vector code: GCC
  // splits a vector it forms in baseline code into pieces before the lane form inlines it.
  [[gnu::target("avx2,fma")]] Lanes(T x) { fill(x, std::make_index_sequence<kPerVector>{}); }

 private:
  template <size_t... I>
  [[gnu::target("avx2,fma")]] void fill(T x, std::index_sequence<I...>) {
    for (int i = 0; i < kVectors; ++i) v[i] = Vector{((void)I, x)...};
  }
};

// lane l of the answer: fma(x_l, y_l, z_l), rounded once, with the operands where the thread's
// fmaf/fma puts them (kernel_source.h: x in the destination, y then z as sources), so that a NaN's
// payload is the thread's too. Only on a processor with AVX2 and FMA (the runner's condition).
[[gnu::target("avx2,fma")]] inline Lanes<float> laneFma(const Lanes<float>& x, const Lanes<float>& y,
                                                        const Lanes<float>& z) {
  Lanes<float> r;
  for (int i = 0; i < Lanes<float>::kVectors; ++i) {
    Lanes<float>::Vector d = x.v[i];
    __asm__("vfmadd213ps %2, %1, %0" : "+x"(d) : "x"(y.v[i]), "x"(z.v[i]));
    r.v[i] = d;
  }
  return r;
}
[[gnu::target("avx2,fma")]] inline Lanes<double> laneFma(const Lanes<double>& x, const Lanes<double>& y,
                                                         const Lanes<double>& z) {
  Lanes<double> r;
  for (int i = 0; i < Lanes<double>::kVectors; ++i) {
    Lanes<double>::Vector d = x.v[i];
    __asm__("vfmadd213pd %2, %1, %0" : "+x"(d) : "x"(y.v[i]), "x"(z.v[i]));
    r.v[i] = d;
  }
  return r;
}

template <typename T>
struct IsLanes : std::false_type {};
template <typename T>
struct IsLanes<Lanes<T>> : std::true_type {};

// A body's fmaf and fma where an operand is lane values; the others are shared by every lane.
template <typename X, typename Y, typename Z,
          typename = std::enable_if_t<IsLanes<X>::value || IsLanes<Y>::value || IsLanes<Z>::value>>
inline Lanes<float> fmaf(const X& x, const Y& y, const Z& z) {
  return laneFma(Lanes<float>(x), Lanes<float>(y), Lanes<float>(z));
}
template <typename X, typename Y, typename Z,
          typename = std::enable_if_t<IsLanes<X>::value || IsLanes<Y>::value || IsLanes<Z>::value>>
inline Lanes<double> fma(const X& x, const Y& y, const Z& z) {
  return laneFma(Lanes<double>(x), Lanes<double>(y), Lanes<double>(z));
}

// Sixteen threads of a block as a body's thread (see the top of this file). Set up by the runner.
class LaneThread {
 public:
  template <typename T>
  using Value = Lanes<T>;

  struct Index {
    LaneIndex<uint32_t> x;
    uint32_t y = 0, z = 0;
  };
  Index threadIdx;
  Dim3 blockIdx, blockDim, gridDim;

  // The value every lane reads.
  template <typename T, typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  T load(const T* p, I i) const {
    return p[i];
  }
  // Lane l reads p[i0 + l].
  template <typename T, typename I>
  Lanes<T> load(const T* p, const LaneIndex<I>& i) {
    Lanes<T> r;
    if (i.wraps) {
      part();
      return Lanes<T>(T(0));
    }
    const T* at = p + i.base;
    for (int k = 0; k < Lanes<T>::kVectors; ++k)
      r.v[k] = *reinterpret_cast<const typename Lanes<T>::LooseVector*>(at + k * Lanes<T>::kPerVector);
    return r;
  }
  // Lane l writes its value to p[i0 + l]; nothing once the lanes have parted.
  template <typename T, typename I>
  void store(T* p, const LaneIndex<I>& i, const Lanes<T>& v) {
    if (i.wraps) part();
    if (m_parted) return;
    m_stored = true;
    T* at = p + i.base;
    for (int k = 0; k < Lanes<T>::kVectors; ++k)
      *reinterpret_cast<typename Lanes<T>::LooseVector*>(at + k * Lanes<T>::kPerVector) = v.v[k];
  }

  // True when every lane leaves here; when only some do, the lanes part (see the top).
  bool exitIf(bool all) const { return all || m_parted; }
  bool exitIf(LaneMask m) {
    if (m_parted || m.bits == kAllLanes) return true;
    if (m.bits == 0) return false;
    part();
    return true;
  }

  // For the runner: a fresh start for the lanes at threadIdx.x x0 .. x0 + 15, and whether they
  // parted (then the runner runs them one by one).
  void begin(uint32_t x0, uint32_t y, uint32_t z) {
    threadIdx.x = LaneIndex<uint32_t>{x0, false};
    threadIdx.y = y;
    threadIdx.z = z;
    m_parted = false;
    m_stored = false;
  }
  bool parted() const { return m_parted; }

 private:
  void part() {
    if (m_stored) throw std::logic_error("the lanes of a body's lane form part after it stored");
    m_parted = true;
  }

  bool m_parted = false;
  bool m_stored = false;
};

// Runs the body's lane form: compiled for AVX2 and FMA with everything the body calls inlined into
// it, so that its lane values stay in vector registers. Called only where the runner takes the
// lane form.
template <typename Args, void (*Body)(LaneThread&, const Args&)>
[[gnu::target("avx2,fma"), gnu::flatten]] void laneTwinThunk(LaneThread& t, const void* args) {
  Body(t, *static_cast<const Args*>(args));
}

// A registration with the body's lane form: Body is `&body<LaneThread>`.
template <typename Args, void (*Body)(LaneThread&, const Args&)>
constexpr KernelInfo withLanes(KernelInfo k) {
  k.lane_twin = &laneTwinThunk<Args, Body>;
  return k;
}

}  // namespace xk
