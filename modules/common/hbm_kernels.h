// The arguments of the soak's memory fill and read kernels, shared by the device code and the host.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

// One 16-byte word of device memory.
struct HbmWord {
  uint32_t x, y, z, w;
};

struct HbmFillArgs {
  HbmWord* words;
  uint64_t count;
};
// The read kernel streams the `count` words of `src` `passes` times, with its MLP loads of each
// thread in flight at once, and leaves one word per thread in `dst`.
struct HbmReadArgs {
  int32_t passes;
  const HbmWord* src;
  HbmWord* dst;  // one word per thread
  uint64_t count;
};
// The read over host memory of cards without memory of their own: thread i reads word i.
struct HostMemoryReadArgs {
  const HbmWord* src;
  HbmWord* dst;  // written only for a word no fill gives, so that the read is not dead
  uint64_t count;
};

// Loads in flight per thread of the memory-read timing.
inline constexpr int kHbmReadMlp = 8;

XK_HD inline uint32_t hbmFold(const HbmWord& v) { return v.x ^ v.y ^ v.z ^ v.w; }

// The AMD timed read: `count` 16-byte elements of `source` read once per launch, a 4096-byte sink.
inline constexpr uint32_t kReadNtSinkFloats = 1024;
struct ReadNtArgs {
  const HbmWord* source;
  uint64_t count;
  float* sink;  // kReadNtSinkFloats floats
};

// The pattern of word i.
XK_HD inline HbmWord hbmPattern(uint64_t i) {
  const auto lo = static_cast<uint32_t>(i), hi = static_cast<uint32_t>(i >> 32);
  return HbmWord{lo ^ 0xA5A5A5A5u, hi ^ 0x5A5A5A5Au, ~lo, lo * 0x9E3779B1u};
}

}  // namespace xk
