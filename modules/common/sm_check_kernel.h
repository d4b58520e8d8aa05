// The per-SM check kernel and the host's answers for it.
//
// `smCheckKernel` runs many blocks per SM. Each block counts itself on the SM it ran on (its SM
// id, `%smid`); each thread runs an integer chain, an FMA chain and a shared-memory probe and
// compares them with the host's words, and optionally a rounding-sensitive chain (see
// fp_round_chain.h). Every counter is an array of `sm_slots` words indexed by SM id; a block on an
// SM id at or above `sm_slots` does nothing. `smSlotCountKernel` reads how many SM ids the card
// uses (`%nsmid`: ids may have gaps). There is no AMD build.
#pragma once

#include <cmath>
#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/kernel_source.h"
#include "modules/common/fp_round_chain.h"

namespace xk {

// The rounding chain's part of a launch. All zero (or a null `round_fail`): the chain is not run.
struct SmCheckRound {
  uint32_t expected;       // the host's word of the chain
  uint32_t* round_fail;    // sm_slots counters: threads that passed the exact checks, wrong here
  int32_t inject_sm;       // the SM whose blocks' thread 0 flips the chain's state at its middle
  uint32_t inject_mask;    // 0: no injection
  uint32_t* round_hits;    // blocks that applied that injection
  uint32_t* wrong_low;     // the lowest wrong word seen (the host seeds 0xFFFFFFFF)
  uint32_t* wrong_high;    // the highest wrong word seen (the host seeds 0)
};

struct SmCheckArgs {
  uint64_t expected_integer;
  uint32_t expected_fma;  // the bits of a float
  int32_t iterations;     // steps of every chain
  uint32_t* exec;         // sm_slots counters: blocks run per SM
  uint32_t* fail;         // sm_slots counters: threads that failed the exact checks
  uint32_t sm_slots;
  uint32_t inject_sm;     // the SM whose blocks' thread 0 XORs its integer answer
  uint64_t inject_mask;   // 0: no injection
  uint32_t* hits;         // blocks that applied that injection
  SmCheckRound round;
};

struct SmSlotCountArgs {
  uint32_t* out;
};

// The shared-memory probe's tile: one word per thread, so a block has at most 256 threads.
inline constexpr uint32_t kSmCheckMaxBlock = 256;
struct SmCheckShared {
  uint32_t tile[kSmCheckMaxBlock];
};

// The blocks per SM and threads per block the check launches with.
inline constexpr uint32_t kSmCheckBlocksPerSm = 16;
inline constexpr uint32_t kSmCheckBlockThreads = 128;

inline constexpr uint64_t kIntegerChainStep = 0x9E3779B97F4A7C15ull;

// x <- rotl64((splitmix64(u) + i) ^ u, 7) with u = x + step, from x = step: every 64-bit
// multiply, shift and rotate of the ALU on a word no compiler can fold ahead.
XK_HD inline uint64_t integerChainStep(uint64_t x, int32_t i) {
  const uint64_t u = x + kIntegerChainStep;
  uint64_t z = u;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  const uint64_t v = (z + static_cast<uint64_t>(i)) ^ u;
  return (v << 7) | (v >> 57);
}
XK_HD inline uint64_t integerChainRun(int32_t iterations) {
  uint64_t x = kIntegerChainStep;
  for (int32_t i = 0; i < iterations; ++i) x = integerChainStep(x, i);
  return x;
}

// f <- fma(f, (i mod 3) + 2, 1) from f = 1, back to 1 whenever it passes 8,000,000: exact in
// single precision at every step, so any card and any host give the same word.
XK_HD inline float fmaChainStep(float f, int32_t i) {
  f = fmaf(f, static_cast<float>((i % 3) + 2), 1.0f);
  return f > 8000000.0f ? 1.0f : f;
}
XK_HD inline uint32_t fmaChainRun(int32_t iterations) {
  float f = 1.0f;
  for (int32_t i = 0; i < iterations; ++i) f = fmaChainStep(f, i);
  return floatBits(f);
}

// Both chains above in one loop, each step of one beside the same step of the other: the same two
// words, while each chain's step waits on its own last result (a multiply, an FMA) and not on the
// other's. The host's words come from the chains one at a time.
struct SmChainWords {
  uint64_t integer;
  uint32_t fma;  // the bits of a float
};
XK_HD inline SmChainWords smChainsRun(int32_t iterations) {
  uint64_t x = kIntegerChainStep;
  float f = 1.0f;
  for (int32_t i = 0; i < iterations; ++i) {
    x = integerChainStep(x, i);
    f = fmaChainStep(f, i);
  }
  return SmChainWords{x, floatBits(f)};
}

XK_HD inline uint32_t sharedProbePattern(uint32_t step, uint32_t owner) {
  switch (step) {
    case 0: return 0x00000000u;
    case 1: return 0xFFFFFFFFu;
    case 2: return 0xAAAAAAAAu;
    case 3: return 0x55555555u;
    default: return owner;
  }
}

// Every thread of the block writes its word of the tile with each pattern (the last one its own
// index) and, between barriers, reads its own word back and then its neighbour's. False when any
// read differs from what was written.
template <class Thread>
XK_HD bool sharedMemOk(Thread& t, volatile uint32_t* tile) {
  const uint32_t me = t.threadIdx.x;
  const uint32_t next = (me + 1) % t.blockDim.x;
  bool ok = true;
  for (uint32_t step = 0; step < 5; ++step) {
    const uint32_t mine = sharedProbePattern(step, me);
    tile[me] = mine;
    t.sync();
    if (tile[me] != mine || tile[next] != sharedProbePattern(step, next)) ok = false;
    t.sync();
  }
  return ok;
}

template <class Thread>
XK_HD void smCheckBody(Thread& t, const SmCheckArgs& a) {
  const uint32_t s = t.smid();
  if (s >= a.sm_slots) return;  // the whole block: it counts nowhere and fails nowhere
  const bool first = t.threadIdx.x == 0;
  if (first) t.atomicAdd(&a.exec[s], 1u);
  uint64_t integer_xor = 0;
  if (first && s == a.inject_sm && a.inject_mask != 0) {
    t.atomicAdd(a.hits, 1u);
    integer_xor = a.inject_mask;
  }
  const SmChainWords chains = smChainsRun(a.iterations);
  const uint64_t x = t.faultPoint(chains.integer, "integer chain") ^ integer_xor;
  const uint32_t f = t.faultPoint(chains.fma, "fma chain");
  const bool shared_ok = sharedMemOk(t, t.template shared<SmCheckShared>()->tile);
  const bool failed = x != a.expected_integer || f != a.expected_fma || !shared_ok;
  if (failed) t.atomicAdd(&a.fail[s], 1u);

  const SmCheckRound& r = a.round;
  if (r.round_fail == nullptr) return;
  uint32_t round_xor = 0;
  if (first && static_cast<int32_t>(s) == r.inject_sm && r.inject_mask != 0) {
    t.atomicAdd(r.round_hits, 1u);
    round_xor = r.inject_mask;
  }
  const uint32_t y = t.faultPoint(roundChainRun(a.iterations, a.iterations / 2, round_xor), "rounding chain");
  if (y == r.expected) return;
  if (!failed) t.atomicAdd(&r.round_fail[s], 1u);
  t.atomicMin(r.wrong_low, y);
  t.atomicMax(r.wrong_high, y);
}

template <class Thread>
XK_HD void smSlotCountBody(Thread& t, const SmSlotCountArgs& a) {
  if (t.threadIdx.x == 0 && t.blockIdx.x == 0) *a.out = t.nsmid();
}

extern const KernelInfo kSmCheckKernel;
extern const KernelInfo kSmSlotCountKernel;

// The words the chains end on after `iterations` steps (a count below 1 runs none): the
// integer chain, the bits of the FMA chain, and the bits of the rounding chain with its state
// XORed with `mask` after step `flip_step` (-1 with mask 0: the plain reference).
uint64_t expectedIntegerChainWord(int32_t iterations);
uint32_t expectedFmaChainWord(int32_t iterations);
uint32_t roundChainWord(int32_t iterations, int32_t flip_step, uint32_t mask);

// Launches `smCheckKernel` on the current device's default stream: `grid` blocks of `block`
// threads, no dynamic shared memory, no rounding chain. Answers nothing: the caller asks the
// runtime for its last error and synchronises. A block of 0 threads or of more than the probe's
// tile holds (256) is refused without running, as an invalid-configuration launch.
void launchSmCheckKernel(GpuRuntime& rt, uint32_t grid, uint32_t block, uint64_t expected_integer,
                         uint32_t expected_fma, int32_t iterations, uint32_t* exec, uint32_t* fail, uint32_t sm_slots,
                         uint32_t inject_sm, uint64_t inject_mask, uint32_t* hits);

// The same launch with every argument of the kernel, the rounding chain's among them.
void launchSmCheck(GpuRuntime& rt, uint32_t grid, uint32_t block, const SmCheckArgs& args);

}  // namespace xk
