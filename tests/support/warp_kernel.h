// Test kernels written once for both sides that exercise the warp collectives: one that uses
// each of them with data-dependent lanes and widths, and one that misuses them on purpose in a
// way chosen by its arguments (run on simulated cards only).
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk::test {

inline constexpr uint32_t kFullWarp = 0xFFFFFFFFu;

struct WarpOut {
  uint32_t idx;        // shfl from a lane chosen by the value
  uint64_t down3w8;    // shfl_down by 3 within segments of 8, 64-bit
  float up5w16;        // shfl_up by 5 within segments of 16
  int32_t xor6w8;      // shfl_xor 6 within segments of 8
  int32_t xor16w8;     // shfl_xor 16 with width 8: a later segment keeps its own value
  uint32_t ballot;     // ballot of the value's lowest bit
  uint32_t any7;       // some lane's value is a multiple of 7
  uint32_t all_nz;     // every lane's value is non-zero
  uint32_t low_ballot; // lanes 0 to 11 only: ballot of bit 1 under the mask 0xfff (else 0)
};

struct WarpArgs {
  const uint32_t* in;
  WarpOut* out;
};

template <class Thread>
XK_HD void warpCollectivesBody(Thread& t, const WarpArgs& a) {
  const uint64_t g = t.globalX();
  const uint32_t lane = t.threadRank() % 32;
  const uint32_t v = a.in[g];
  WarpOut o{};
  o.idx = t.shfl(kFullWarp, v, static_cast<int>((v >> 3) % 32));
  o.down3w8 = t.shfl_down(kFullWarp, (uint64_t{v} << 32) | g, 3, 8);
  o.up5w16 = t.shfl_up(kFullWarp, static_cast<float>(v & 0xFFFF) * 0.5f, 5, 16);
  o.xor6w8 = t.shfl_xor(kFullWarp, static_cast<int32_t>(v), 6, 8);
  o.xor16w8 = t.shfl_xor(kFullWarp, static_cast<int32_t>(v), 16, 8);
  o.ballot = t.ballot(kFullWarp, (v & 1) != 0);
  o.any7 = t.any(kFullWarp, v % 7 == 0);
  o.all_nz = t.all(kFullWarp, v != 0);
  if (lane < 12) {
    o.low_ballot = t.ballot(0xFFFu, (v & 2) != 0);
    t.syncwarp(0xFFFu);
  }
  a.out[g] = o;
}

// How warpMisuseBody misuses the collectives; every mode is a fault a card may not report.
enum class WarpMisuse : uint32_t {
  kHalfWarpExits,          // lanes 16-31 return while lanes 0-15 shuffle over the full warp
  kDifferentCollectives,   // lanes 0-15 shuffle, lanes 16-31 vote, both over the full warp
  kHalfWarpAtBarrier,      // lanes 16-31 wait at the block barrier instead (a deadlock)
  kLaneOutsideItsMask,     // every lane shuffles with the mask of lanes 0-15
  kReadOutsideMask,        // lanes 0-15 shuffle among themselves from lane 20
  kBadWidth,               // a shuffle of width 12
};

struct WarpMisuseArgs {
  WarpMisuse mode;
  uint32_t* out;
};

template <class Thread>
XK_HD void warpMisuseBody(Thread& t, const WarpMisuseArgs& a) {
  const uint32_t lane = t.threadRank() % 32;
  uint32_t r = 0;
  switch (a.mode) {
    case WarpMisuse::kHalfWarpExits:
      if (lane >= 16) return;
      r = t.shfl(kFullWarp, lane, 0);
      break;
    case WarpMisuse::kDifferentCollectives:
      r = lane < 16 ? t.shfl(kFullWarp, lane, 0) : t.ballot(kFullWarp, true);
      break;
    case WarpMisuse::kHalfWarpAtBarrier:
      if (lane < 16) {
        r = t.shfl(kFullWarp, lane, 0);
      } else {
        t.sync();
      }
      break;
    case WarpMisuse::kLaneOutsideItsMask:
      r = t.shfl(0xFFFFu, lane, 0);
      break;
    case WarpMisuse::kReadOutsideMask:
      if (lane < 16) r = t.shfl(0xFFFFu, lane, 20);
      break;
    case WarpMisuse::kBadWidth:
      r = t.shfl(kFullWarp, lane, 0, 12);
      break;
  }
  a.out[t.globalX()] = r;
}

extern const KernelInfo kWarpCollectivesKernel;
extern const KernelInfo kWarpMisuseKernel;

}  // namespace xk::test
