// The per-word patterns of the VRAM check, shared by every memory kernel body and by the host:
// what a word holds for a pattern kind, a data word and its claim word index.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

// Pattern kinds, as the fill and verify kernels agree on them.
enum VramPatternKind : int32_t {
  kVramSolid = 0,        // every word holds the data word
  kVramAddress = 1,      // every word holds its own claim word index
  kVramWalkingBit = 2,   // one set bit, at the claim word index modulo 64
  kVramModulo20 = 3,     // the data word on every 20th word, its complement elsewhere
  kVramRandom = 4,       // a mix of the seed and the claim word index
};

// The walking bit repeats every 64 words; 64 divides the 8192-word granule of the aliasing test,
// so a granule repeating another at a whole number of granules reads back clean here.
inline constexpr uint64_t kVramWalkPeriod = 64;

// A 64-bit finaliser: every output bit depends on every input bit. W is a word, or a word in each
// lane of a body's warp form (LaneValue).
template <typename W>
XK_HOST_INLINE XK_HD inline W vramMix(W x) {
  x = x ^ (x >> 30);
  x = x * uint64_t{0xBF58476D1CE4E5B9ULL};
  x = x ^ (x >> 27);
  x = x * uint64_t{0x94D049BB133111EBULL};
  x = x ^ (x >> 31);
  return x;
}

// The word a claim word index holds under a pattern; I is a word index, or one in each lane of a
// body's warp form.
template <typename I>
XK_HOST_INLINE XK_HD inline I vramPatternWordOf(int32_t kind, uint64_t value, I index) {
  switch (kind) {
    case kVramAddress: return index;
    case kVramWalkingBit: return uint64_t{1} << (index % kVramWalkPeriod);
    case kVramModulo20: return laneSelect(index % 20 == 0, value, ~value);
    case kVramRandom: return vramMix<I>(value ^ (index * uint64_t{0x9E3779B97F4A7C15ULL}));
    default: return value;
  }
}

XK_HOST_INLINE XK_HD inline uint64_t vramPatternWord(int32_t kind, uint64_t value, uint64_t index) {
  return vramPatternWordOf<uint64_t>(kind, value, index);
}

// A captured wrong word: its claim word index, what was read and what was written.
struct BadWord {
  uint64_t word;
  uint64_t got;
  uint64_t expected;
};

// Slots of captured wrong words per pass.
inline constexpr uint32_t kBadCapture = 16;

}  // namespace xk
