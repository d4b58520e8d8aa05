// What the silicon step asks a card before any timed work: the unit-id scheme, generation and wave
// size its device code was built for, the width of its cycle counter and the driver's unit count;
// from them the launch shape of the FMA windows and the census. Then the census: many short waves
// that each record the compute unit they ran on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// How a compute-unit id reads.
inline constexpr int32_t kUnitSchemeNvidiaSm = 0;   // NVIDIA streaming-multiprocessor id
inline constexpr int32_t kUnitSchemeAmdHwId = 1;    // AMD HW_ID1 word, decoded by decodeUnitId
inline constexpr int32_t kUnitSchemeAmdGfx12 = 2;   // gfx12 multiprocessor id, used as stored

// A census wave that wrote nothing.
inline constexpr uint32_t kNoUnit = 0xFFFFFFFFu;

struct SiliconParams {
  int32_t unitScheme = 0;
  int32_t generation = 0;  // the AMD generation (major gfx number); 0 on NVIDIA
  int32_t waveSize = 32;
  double timer_hz = 1e9;  // ticks per second of the device timer the kernels read
  uint64_t clockMask = ~uint64_t{0};  // applied to every cycle-counter difference
  int32_t driverUnits = 0;
  int32_t fmaBlocks = 0;    // blocks of FMA waves in a window (the clock block comes on top)
  int32_t fmaThreads = 0;   // threads per block in a window
  int32_t censusUnits = 0;  // units the census counted; set only for a scheme other than 0
  std::string refusal;      // why nothing can be measured; empty when measuring can go on
};

// The mask of a cycle counter whose largest reading was `largest`: 2^w - 1 for its bit length w,
// all ones from 64 bits on.
uint64_t clockMaskOf(uint64_t largest);

// Sets driverUnits, fmaBlocks and fmaThreads from the multiprocessor count the driver reports
// (above 0): scheme 0 counts the SMs and fills a quarter of them with 512-thread blocks (at least
// one); scheme 1 counts two compute units per multiprocessor; every scheme other than 0 runs two
// 256-thread blocks per unit.
void setLaunchShape(SiliconParams& p, int32_t sms);

// The unit a scheme-1 HW_ID1 word names: its work-group processor (bits 10-13), the high SIMD bit
// (9: the compute unit within the work-group processor), shader array (16) and shader engine
// (18-20), packed as bits 0-4, 5 and 9-11.
uint32_t decodeUnitId(uint32_t id);

// Distinct units among the ids, skipping kNoUnit; scheme-1 ids are decoded first.
int countDistinctUnits(int32_t scheme, const std::vector<uint32_t>& ids);

// The card is already selected. Asks traits, counter width, the multiprocessor count and (on AMD
// cards) the timer rate, in that order; a missing count or rate is a refusal, a failed call an error.
Result<SiliconParams> readSiliconParams(GpuRuntime& rt, const GpuContext& gpu);

// The unit id of every wave of the census grid (kNoUnit where a wave wrote nothing).
Result<std::vector<uint32_t>> runCensus(GpuRuntime& rt, const SiliconParams& p);

}  // namespace xk
