// A walk along a chain of word indices held in memory (each step p -> words[p]), as the latency
// staircase's chase makes it: where it ends and the lowest and highest index it visits. The
// simulated card's chase answers from it. A walk loads only words below its `readable` bound: an
// index at or beyond it ends the walk there, as a card ends the kernel at an illegal address.
#pragma once

#include <cstdint>

namespace xk {

struct ChainWalk {
  uint32_t end = 0;  // the index after the last step
  uint32_t lo = 0;   // the lowest and highest index visited, the start included
  uint32_t hi = 0;
  // The walk reached an index at or beyond the readable words before its last load: `end` is that
  // index (the load that was not made), and the span holds it.
  bool out_of_range = false;
};

// `steps` dependent loads from `start`, one after the other, of words below `readable`.
ChainWalk walkChain(const uint32_t* words, uint64_t readable, uint32_t start, uint64_t steps);

// The same answer as walkChain over the same memory, with many loads in flight at once. It cuts
// the chain into segments at indices that are multiples of a stride, walks the segments side by
// side, then strings them together from `start`; where a segment leaves the memory it may read,
// runs on too long, or the chain gives it nothing to cut, it loads one step at a time as walkChain
// does. It reads `words[i]` for i below `readable` only.
ChainWalk walkChainInterleaved(const uint32_t* words, uint64_t readable, uint32_t start, uint64_t steps);

}  // namespace xk
