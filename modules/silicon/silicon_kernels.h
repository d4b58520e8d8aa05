// The silicon step's kernels. The traits, counter-width, census and cycle-building kernels are
// bodies (one source for the card and the simulated card); the FMA-window and chase kernels are
// device-only (their blocks wait on each other, or their output is a latency) and keep behavioural
// twins with a modelled duration on the simulated card.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk {

// ---- traits: what the device code was built for

struct TraitsArgs {
  int32_t* words;  // unit-id scheme, generation, wave size
};

// Every thread stores the same three words.
template <class Thread>
XK_HD void traitsBody(Thread& t, const TraitsArgs& a) {
  a.words[0] = static_cast<int32_t>(t.unitIdScheme());
  a.words[1] = static_cast<int32_t>(t.gfxGeneration());
  a.words[2] = 32;
}

// ---- counter width: the largest cycle-counter reading

struct CounterWidthArgs {
  uint64_t* largest;
  int32_t reads;
};

template <class Thread>
XK_HD void counterWidthBody(Thread& t, const CounterWidthArgs& a) {
  uint64_t largest = 0;
  for (int32_t i = 0; i < a.reads; ++i) {
    const uint64_t v = t.clock64();
    if (v > largest) largest = v;
  }
  *a.largest = largest;
}

// ---- census: the compute unit of every wave of a large grid

struct CensusArgs {
  uint32_t* ids;        // one per wave
  uint64_t spin_ticks;  // device-timer ticks each thread waits before its wave records its unit
};

template <class Thread>
XK_HD void censusBody(Thread& t, const CensusArgs& a) {
  const uint64_t start = t.timerTicks();
  while (t.timerTicks() - start < a.spin_ticks) {
  }
  const uint32_t thread = t.threadIdx.x;
  if (thread % 32 == 0) {
    const uint64_t wave = (uint64_t{t.blockIdx.x} * t.blockDim.x + thread) / 32;
    a.ids[wave] = t.smid();
  }
}

// ---- the chase cycle: a pseudo-random cycle through every 128-byte line of a footprint

// The 32-bit integer hash the Feistel rounds mix with. U is uint32_t, or a warp's lanes of it (the
// build's warp form).
template <typename U>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline U chaseHash(U x) {
  x = x ^ (x >> 16);
  x = x * 0x7FEB352Du;
  x = x ^ (x >> 15);
  x = x * 0x846CA68Bu;
  x = x ^ (x >> 16);
  return x;
}

// The four rounds of a balanced Feistel network on 2 x half_bits bits.
template <typename U>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline U chaseFeistel(const U& x, int32_t half_bits, uint32_t seed) {
  const uint32_t mask = (uint32_t{1} << half_bits) - 1;
  const uint32_t c0 = seed;
  const uint32_t c1 = seed + 0x9E3779B9u;
  const uint32_t c2 = seed + 0x3C6EF372u;
  const uint32_t c3 = seed + 0xDAA66D2Bu;
  const U l = x >> half_bits;
  const U r = x & mask;
  const U a = l ^ (chaseHash<U>(c0 ^ r) & mask);
  const U b = r ^ (chaseHash<U>(c1 ^ a) & mask);
  const U c = a ^ (chaseHash<U>(c2 ^ b) & mask);
  const U d = b ^ (chaseHash<U>(c3 ^ c) & mask);
  return (c << half_bits) | d;
}

// The Feistel network walked until its result is below `count`: a bijection of 0 .. count - 1 (x
// must be below count, and count at most 2^(2 x half_bits)). A warp's lanes walk until the last of
// them is below count, each lane keeping the first of its results that is.
template <typename U>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline U chasePermute(const U& x, uint32_t count, int32_t half_bits, uint32_t seed) {
  U y = chaseFeistel<U>(x, half_bits, seed);
  while (anyLane(y >= count)) y = laneSelect(y >= count, chaseFeistel<U>(y, half_bits, seed), y);
  return y;
}

// Words per 128-byte line; word 0 of a line holds the word index of the next line of the cycle.
inline constexpr uint32_t kChaseLineWords = 32;

struct BuildCycleArgs {
  uint32_t* lines;
  uint32_t count;  // lines in the footprint
  int32_t half_bits;
  uint32_t seed;
};

// On the simulated card the sanitized build leaves this body out of its checks (XK_HOST_UNCHECKED),
// and the permutation it takes inline, whose arithmetic is of unsigned words, shifted by half_bits
// (at most 16): its one store is to the line chasePermute answers, which is below `count` by
// construction. Its warp form is left out alike (withUncheckedWarpLanes): a checked helper taken
// into it would leave its warp values' scope marks on the stack. The
// store goes to a random line of a footprint larger than the host's caches, and its address check
// read the shadow of that line: a second miss beside the store's own.
// The simulated card runs it a warp at once (its warp form, warp_thread.h).
template <class Thread>
XK_HOST_UNCHECKED XK_HD void buildCycleBody(Thread& t, const BuildCycleArgs& a) {
  using Word = LaneValue<Thread, uint32_t>;
  const auto i = t.globalX();
  if (t.exitIf(i >= a.count)) return;
  const auto line = static_cast<Word>(i);
  const Word p = chasePermute<Word>(line, a.count, a.half_bits, a.seed);
  // The line after i, the first after the last: a test, not a 64-bit remainder (a library routine
  // on the card, a division on the host) per thread.
  const Word next = laneSelect(line + 1u < a.count, line + 1u, 0u);
  const Word q = chasePermute<Word>(next, a.count, a.half_bits, a.seed);
  t.store(a.lines, uint64_t{kChaseLineWords} * p, kChaseLineWords * q);
}

// ---- the chase: one thread's dependent loads along the cycle (device-only)

struct ChaseArgs {
  const uint32_t* lines;
  int32_t warm_loads;
  int32_t timed_loads;
  uint64_t clock_mask;
  uint64_t* out;  // cycles, timer ticks, chain position
};

// ---- an FMA window (device-only)

struct FmaWindowArgs {
  void* sink;          // one element of the precision's type
  uint64_t* stats;     // the five head words, then (work, unit) per FMA wave
  uint32_t* flags;     // started waves, window open, window closed
  uint64_t clock_mask;
  uint64_t window_ticks;
  uint64_t start_wait_ticks;
  uint64_t pause_ticks;
  uint64_t wave_limit_ticks;
  double a;  // the operands, held in double for both precisions
  double b;
};

// Head words of the stats buffer.
inline constexpr uint64_t kHead = 5;

extern const KernelInfo kTraitsKernel;
extern const KernelInfo kCounterWidthKernel;
extern const KernelInfo kCensusKernel;
extern const KernelInfo kBuildCycleKernel;
extern const KernelInfo kChaseKernel;
extern const KernelInfo kFmaWindowKernelFp32;  // fmaWindowKernel<float, 32>
extern const KernelInfo kFmaWindowKernelFp64;  // fmaWindowKernel<double, 8>

}  // namespace xk
