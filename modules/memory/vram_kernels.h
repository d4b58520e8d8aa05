// The fill and verify kernels of the VRAM sweep: one grid over one chunk of the claim, each
// thread striding over the chunk's words, each adding the words it touched to a walk counter once,
// so the host can prove that every word was written and compared.
#pragma once

#include <cstdint>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/kernel_source.h"
#include "modules/memory/vram_pattern.h"

namespace xk {

struct VramFillArgs {
  uint64_t* buffer;
  uint64_t words;
  uint64_t value;
  int32_t kind;
  uint64_t base;  // claim word index of buffer[0]
  uint64_t* walk;  // the walk slot the words written are added to
};

struct VramVerifyArgs {
  const uint64_t* buffer;
  uint64_t words;
  uint64_t value;
  int32_t kind;
  uint64_t* mismatch_count;
  BadWord* bad;
  uint32_t capacity;
  uint64_t base;
  uint64_t* walk;  // the walk slot the words checked are added to
};

// The sweep kernels stride over the chunk in tiles of kVramTileSteps x blockDim words: a block's
// threads take consecutive words of its tile (coalesced on the card), and the grid moves on by
// gridDim tiles, so one thread's words stay within a few pages of memory at a time.
//
// On the simulated card the sanitized build leaves the fill, verify and march bodies out of its
// checks (XK_HOST_UNCHECKED): every word index is tested below `words` before its access, and every
// capture slot below `capacity`. A thread's words lie a tile's row apart, so the checks' shadow reads
// of each word missed the host's first-level cache as the words themselves do.
inline constexpr uint32_t kVramTileSteps = 32;

// The sweep kernels' walks for one pattern kind, known where the loops are compiled, so that the
// word a kind writes costs its own few steps and no choice of kind at each word. A kind the
// patterns do not name walks as the solid pattern, as vramPatternWordOf answers it.
#define XK_VRAM_BY_KIND(walk, t, a)                            \
  switch ((a).kind) {                                          \
    case kVramAddress: return walk<kVramAddress>(t, a);        \
    case kVramWalkingBit: return walk<kVramWalkingBit>(t, a);  \
    case kVramModulo20: return walk<kVramModulo20>(t, a);      \
    case kVramRandom: return walk<kVramRandom>(t, a);          \
    default: return walk<kVramSolid>(t, a);                    \
  }

template <int32_t Kind, class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void vramFillWalk(Thread& t, const VramFillArgs& a) {
  const uint64_t tile = uint64_t{t.blockDim.x} * kVramTileSteps;
  const uint64_t stride = uint64_t{t.gridDim.x} * tile;
  uint64_t written = 0;
  for (uint64_t first = uint64_t{t.blockIdx.x} * tile + t.threadIdx.x; first < a.words; first += stride) {
    for (uint64_t i = first, k = 0; k < kVramTileSteps && i < a.words; ++k, i += t.blockDim.x) {
      a.buffer[i] = vramPatternWord(Kind, a.value, a.base + i);
      ++written;
    }
  }
  t.atomicAdd(a.walk, written);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HD void vramFillBody(Thread& t, const VramFillArgs& a) {
  XK_VRAM_BY_KIND(vramFillWalk, t, a)
}

// Where word i of a chunk falls in a sweep kernel's walk: (block, thread, round over the grid, step
// in the tile). Blocks run one after another and a block's threads in turn, so a range twin orders
// the words it reports as the body's threads reach them.
struct VramWalkOrder {
  uint64_t block, thread, round, step;
  bool operator<(const VramWalkOrder& o) const {
    if (block != o.block) return block < o.block;
    if (thread != o.thread) return thread < o.thread;
    if (round != o.round) return round < o.round;
    return step < o.step;
  }
};
inline VramWalkOrder vramWalkOrder(uint64_t i, uint32_t block_dim, uint32_t grid_dim) {
  const uint64_t tile = uint64_t{block_dim} * kVramTileSteps;
  const uint64_t stride = uint64_t{grid_dim} * tile;
  const uint64_t in_round = i % stride;
  const uint64_t in_tile = in_round % tile;
  return VramWalkOrder{in_round / tile, in_tile % block_dim, i / stride, in_tile / block_dim};
}

// A wrong word takes the next slot of the pass's counter; the first `capacity` of them are kept.
template <int32_t Kind, class Thread>
XK_HOST_UNCHECKED XK_HOST_INLINE XK_HD inline void vramVerifyWalk(Thread& t, const VramVerifyArgs& a) {
  const uint64_t tile = uint64_t{t.blockDim.x} * kVramTileSteps;
  const uint64_t stride = uint64_t{t.gridDim.x} * tile;
  uint64_t checked = 0;
  for (uint64_t first = uint64_t{t.blockIdx.x} * tile + t.threadIdx.x; first < a.words; first += stride) {
    for (uint64_t i = first, k = 0; k < kVramTileSteps && i < a.words; ++k, i += t.blockDim.x) {
      const uint64_t expected = vramPatternWord(Kind, a.value, a.base + i);
      const uint64_t got = a.buffer[i];
      ++checked;
      if (got == expected) continue;
      const uint64_t slot = t.atomicAdd(a.mismatch_count, uint64_t{1});
      if (slot < a.capacity) a.bad[slot] = BadWord{a.base + i, got, expected};
    }
  }
  t.atomicAdd(a.walk, checked);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HD void vramVerifyBody(Thread& t, const VramVerifyArgs& a) {
  XK_VRAM_BY_KIND(vramVerifyWalk, t, a)
}

// One March C- element that reads and writes: each thread walks one segment of `segment` words up
// (or down), checks every word against the march data XOR `mask`, and writes its complement.
struct VramMarchArgs {
  uint64_t* buffer;
  uint64_t words;
  uint64_t segment;
  uint64_t seed;
  uint64_t mask;
  int32_t descending;
  uint64_t* mismatch_count;
  BadWord* bad;
  uint32_t capacity;
  uint64_t base;
  uint64_t* walk;
};

// Reads the words at offsets a and b of a chunk in turn, `iterations` times each, on one thread,
// so that nearly all of the launch's memory traffic goes to the partitions holding those words.
struct VramProbeArgs {
  const uint64_t* buffer;
  uint64_t a;
  uint64_t b;
  int32_t iterations;
  uint64_t* sink;  // one word: what was read, so that no read is dead
};

template <class Thread>
XK_HOST_UNCHECKED XK_HD void vramMarchBody(Thread& t, const VramMarchArgs& a) {
  const uint64_t first = t.globalX() * a.segment;
  if (first >= a.words) return;
  const uint64_t count = a.words - first < a.segment ? a.words - first : a.segment;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t i = first + (a.descending != 0 ? count - 1 - k : k);
    const uint64_t expected = vramPatternWord(kVramRandom, a.seed, a.base + i) ^ a.mask;
    const uint64_t got = a.buffer[i];
    if (got != expected) {
      const uint64_t slot = t.atomicAdd(a.mismatch_count, uint64_t{1});
      if (slot < a.capacity) a.bad[slot] = BadWord{a.base + i, got, expected};
    }
    a.buffer[i] = ~expected;
  }
  t.atomicAdd(a.walk, count);
}

template <class Thread>
XK_HD void vramProbeBody(Thread& t, const VramProbeArgs& a) {
  if (t.globalX() != 0) return;
  const volatile uint64_t* words = a.buffer;
  uint64_t acc = 0;
  for (int32_t n = 0; n < a.iterations; ++n) {
    acc ^= words[a.a];
    acc ^= words[a.b];
  }
  *a.sink = acc;
}

// The thermal-locate hammer: the words of one chunk at the given offsets are read and written back
// complemented, over and over, so that the faulty cells' own chip does the work and warms. The
// offsets are shared out over the blocks (no two blocks touch one word) and each block's `rounds`
// rounds over its threads, so every word is complemented `rounds` times per launch whatever the
// launch shape. Accesses go through volatile pointers: none is merged or dropped.
struct VramHammerArgs {
  uint64_t* chunk;
  const uint64_t* offsets;
  int32_t count;
  int32_t rounds;
};

template <class Thread>
XK_HD void vramHammerBody(Thread& t, const VramHammerArgs& a) {
  volatile uint64_t* words = a.chunk;
  for (int32_t r = static_cast<int32_t>(t.threadIdx.x); r < a.rounds; r += static_cast<int32_t>(t.blockDim.x)) {
    for (int32_t i = static_cast<int32_t>(t.blockIdx.x); i < a.count; i += static_cast<int32_t>(t.gridDim.x)) {
      const uint64_t at = a.offsets[i];
      words[at] = ~words[at];
    }
  }
}

extern const KernelInfo kVramHammerKernel;
extern const KernelInfo kVramMarchKernel;
extern const KernelInfo kVramProbeKernel;
extern const KernelInfo kVramFillKernel;
extern const KernelInfo kVramVerifyKernel;

// The launch shape of every sweep kernel: 1024 blocks of 256 threads on the default stream.
LaunchShape vramSweepShape();

}  // namespace xk
