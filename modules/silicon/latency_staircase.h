// The cache latency staircase: one thread chases a pseudo-random cycle of 128-byte lines over a
// geometric grid of footprints, from 16 KiB to four times the card's L2 cache, while the memory
// clock is watched; a moving or unreadable memory clock makes the result a refusal.
#pragma once

#include <cstdint>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/silicon/latency_levels.h"
#include "modules/silicon/silicon_params.h"

namespace xk {

// The footprints 2^(k/4) for k = 56, 57, ... (rounded to the nearest byte, then down to a multiple of
// 128) that do not exceed max_bytes: four steps per doubling from 16384 bytes.
std::vector<uint64_t> footprintGrid(uint64_t max_bytes);

// The largest footprint of a card: 4 x max(l2, 32 MiB), at most 512 MiB (a negative l2 counts as 0).
uint64_t largestFootprint(int l2_bytes);

// Feistel half width of a footprint of `lines` lines: half the bit length of the smallest power of
// two not below lines (and not below 2), rounded up.
int32_t chaseHalfBits(uint64_t lines);

// The word index the chase reaches `loads` loads after line 0 of the cycle the staircase builds over
// `lines` lines with these Feistel half bits and seed.
uint32_t chaseWordAfter(uint32_t lines, int32_t half_bits, uint32_t seed, uint64_t loads);

// The memory clock through the staircase: readable only with a telemetry device, and only while
// every reading is collected.
struct MemoryClockWatch {
  bool ok = false;
  std::vector<uint32_t> samples;  // MHz
};

// The card is already selected. A failed GPU call is an error; an unallocatable chase buffer, a
// moving or unreadable memory clock and every refusal of the level analysis are values.
Result<LatencyStaircase> measureLatencyStaircase(GpuRuntime& rt, const GpuContext& gpu, const SiliconParams& p);

}  // namespace xk
