// The device half of the all-reduce check, one source for the card and the simulated card: each
// card writes its operand for an all-reduce (a function of the all-reduce's number, the card's
// rank and the element) and, after the collective, compares its answer with the exact sum of every
// card's operand and its input with its own operand, counting what it finds into running totals.
// Every operand is an integer from 1 to 4096, so every partial sum over up to 4096 cards is an
// integer below 2^24: exact in single precision whatever order the library adds in.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

// Running totals of one card's check in device memory: zeroed once, only ever added to.
struct NcclCounts {
  uint64_t written;        // input elements written by the operand kernel
  uint64_t checked;        // elements the comparison examined
  uint64_t wrong;          // answer elements neither unwritten nor the exact sum
  uint64_t unwritten;      // answer elements still holding the unwritten marker
  uint64_t input_changed;  // input elements no longer holding the card's operand
};
static_assert(sizeof(NcclCounts) == 40, "the counters are 40 bytes on both sides");

// The answer's value before the collective writes it; no sum of positive operands gives it.
inline constexpr float kAllReduceUnwritten = -1.0f;
inline constexpr uint32_t kAllReduceBlocks = 256;
inline constexpr uint32_t kAllReduceThreads = 256;

// The operand of element i of the card of rank r in all-reduce a, as an integer from 1 to 4096.
XK_HD inline uint32_t operandInteger(uint64_t a, uint32_t rank, uint64_t i) {
  const uint64_t s = (a * 4096u + rank + 1u) * 0xD6E8FEB86659FD93ull;
  uint64_t z = (i + 0x9E3779B97F4A7C15ull) ^ s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  const uint32_t w = static_cast<uint32_t>(z ^ (z >> 31));
  return (w & 4095u) + 1u;
}

XK_HD inline float operandValue(uint64_t a, uint32_t rank, uint64_t i) {
  return static_cast<float>(operandInteger(a, rank, i));
}

// The exact answer of element i in all-reduce a over `cards` cards.
XK_HD inline float expectedAllReduceSum(uint64_t a, uint32_t cards, uint64_t i) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < cards; ++r) sum += operandInteger(a, r, i);
  return static_cast<float>(sum);
}

// The same answer, given the operand of card `rank` (`own`, operandInteger(a, rank, i)), which the
// comparison computes once for both of its tests.
XK_HD inline float allReduceSumWith(uint64_t a, uint32_t cards, uint64_t i, uint32_t rank, uint32_t own) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < cards; ++r) sum += r == rank ? own : operandInteger(a, r, i);
  return static_cast<float>(sum);
}

struct OperandArgs {
  float* input;
  float* answer;
  uint64_t n;
  uint32_t rank;
  uint64_t number;  // the all-reduce's number
  NcclCounts* counters;
};

struct CompareArgs {
  const float* input;
  const float* answer;
  uint64_t n;
  uint32_t rank;
  uint32_t cards;
  uint64_t number;
  NcclCounts* counters;
};

struct BlockCountShared {
  unsigned long long sum;
};

// Every thread of the block calls it: the block's values are summed in shared memory and added to
// the counter with one global atomic per block.
template <class Thread>
XK_HD void addBlockCount(Thread& t, uint64_t* counter, uint64_t value) {
  BlockCountShared& s = *t.template shared<BlockCountShared>();
  if (t.threadIdx.x == 0) s.sum = 0;
  t.sync();
  if (value != 0) t.atomicAdd(&s.sum, static_cast<unsigned long long>(value));
  t.sync();
  if (t.threadIdx.x == 0 && s.sum != 0) t.atomicAdd(reinterpret_cast<unsigned long long*>(counter), s.sum);
}

// The elements of block b of a grid of `blocks`: a contiguous share, [begin, end), which its threads
// walk side by side, a block's width at a time. A warp still reads and writes neighbouring words,
// and a thread's walk stays inside its block's share: a walk a whole grid wide (256 KiB here) put
// every access of a thread in one set of a processor's cache, so the simulated card, which runs a
// thread's walk at once, took each from memory.
struct BlockShare {
  uint64_t begin;
  uint64_t end;
};
XK_HD inline BlockShare blockShare(uint64_t n, uint32_t b, uint32_t blocks) {
  const uint64_t per_block = n / blocks + (n % blocks != 0 ? 1 : 0);
  const uint64_t begin = per_block * b;
  return BlockShare{begin < n ? begin : n, begin + per_block < n ? begin + per_block : n};
}

template <class Thread>
XK_HD void operandBody(Thread& t, const OperandArgs& a) {
  const BlockShare share = blockShare(a.n, t.blockIdx.x, t.gridDim.x);
  uint64_t written = 0;
  for (uint64_t i = share.begin + t.threadIdx.x; i < share.end; i += t.blockDim.x) {
    a.input[i] = operandValue(a.number, a.rank, i);
    a.answer[i] = kAllReduceUnwritten;
    ++written;
  }
  addBlockCount(t, &a.counters->written, written);
}

template <class Thread>
XK_HD void compareBody(Thread& t, const CompareArgs& a) {
  const BlockShare share = blockShare(a.n, t.blockIdx.x, t.gridDim.x);
  uint64_t checked = 0, wrong = 0, unwritten = 0, changed = 0;
  for (uint64_t i = share.begin + t.threadIdx.x; i < share.end; i += t.blockDim.x) {
    ++checked;
    const uint32_t own = operandInteger(a.number, a.rank, i);
    const float got = a.answer[i];
    if (got == kAllReduceUnwritten) {
      ++unwritten;
    } else if (!(got == allReduceSumWith(a.number, a.cards, i, a.rank, own))) {
      ++wrong;  // a NaN always differs
    }
    if (!(a.input[i] == static_cast<float>(own))) ++changed;
  }
  addBlockCount(t, &a.counters->checked, checked);
  addBlockCount(t, &a.counters->wrong, wrong);
  addBlockCount(t, &a.counters->unwritten, unwritten);
  addBlockCount(t, &a.counters->input_changed, changed);
}

extern const KernelInfo kOperandKernel;
extern const KernelInfo kCompareKernel;

}  // namespace xk
