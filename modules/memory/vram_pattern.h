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

// A 64-bit finaliser: every output bit depends on every input bit.
XK_HOST_INLINE XK_HD inline uint64_t vramMix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// The word a claim word index holds under a pattern.
XK_HOST_INLINE XK_HD inline uint64_t vramPatternWord(int32_t kind, uint64_t value, uint64_t index) {
  switch (kind) {
    case kVramAddress: return index;
    case kVramWalkingBit: return uint64_t{1} << (index % kVramWalkPeriod);
    case kVramModulo20: return index % 20 == 0 ? value : ~value;
    case kVramRandom: return vramMix(value ^ (index * 0x9E3779B97F4A7C15ULL));
    default: return value;
  }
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
