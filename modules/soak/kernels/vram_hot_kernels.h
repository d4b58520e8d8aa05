// The soak's hot memory region: a pattern written over the region while the card is hot, then read
// back and compared on the card. Written once, for the card and for the simulated card.
#pragma once

#include <cstdint>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk {

// Words of the hot region: 256 MiB.
inline constexpr uint64_t kVramHotWords = 0x2000000;

struct VramHotFillArgs {
  uint64_t* region;
  uint64_t words;
};
struct VramHotVerifyArgs {
  const uint64_t* region;
  uint64_t words;
  uint64_t* counters;  // [0] += words that differ from the pattern, [1] += words checked
};

// The pattern of word i: a function of its index alone, different in every bit position across
// neighbouring words.
XK_HOST_INLINE XK_HD inline uint64_t vramHotPattern(uint64_t i) { return (i * 0x9E3779B97F4A7C15ULL) ^ 0xA5A5A5A55A5A5A5AULL; }

// On the simulated card the sanitized build leaves both bodies out of its checks
// (XK_HOST_UNCHECKED): every word index is tested below `words` before its access. A thread's words
// lie a whole grid apart, so the checks' shadow reads of each word missed the host's caches as the
// words themselves do, and were about half of what the sanitized soak tests spent.
template <class Thread>
XK_HOST_UNCHECKED XK_HD void vramHotFillBody(Thread& t, const VramHotFillArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  for (uint64_t i = t.globalX(); i < a.words; i += stride) a.region[i] = vramHotPattern(i);
}

template <class Thread>
XK_HOST_UNCHECKED XK_HD void vramHotVerifyBody(Thread& t, const VramHotVerifyArgs& a) {
  const uint64_t stride = uint64_t{t.gridDim.x} * t.blockDim.x;
  uint64_t bad = 0, checked = 0;
  for (uint64_t i = t.globalX(); i < a.words; i += stride) {
    bad += a.region[i] != vramHotPattern(i) ? 1 : 0;
    checked += 1;
  }
  if (bad != 0) t.atomicAdd(&a.counters[0], bad);
  if (checked != 0) t.atomicAdd(&a.counters[1], checked);
}

// The two kernels on a simulated card that keeps its memory as pattern ranges: the fill lays the
// pattern over the region as one span, and the verify counts the words that differ from it (the
// span's differing words, the card's faults and injections among them) instead of reading every
// word; a region the model cannot compare word for word is left to the body, over dense memory.
// They leave the counters as the bodies do.
RangeTwinResult vramHotFillRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);
RangeTwinResult vramHotVerifyRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string* what);

extern const KernelInfo kVramHotFillKernel;
extern const KernelInfo kVramHotVerifyKernel;

}  // namespace xk
