// The memory-clock sweep of a VRAM sweep: some memory faults appear only at certain memory clocks,
// so the card's memory clock is locked at up to five of its supported values in turn, lowest
// first, and three short pattern passes run at each. What they find is booked apart as
// miscompares at a locked clock and per clock; the clock is reset whatever happens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/memory_clock_lock.h"
#include "modules/check_toolkit.h"
#include "modules/memory/sweep_tally.h"
#include "modules/memory/vram_passes.h"

namespace xk {

// The lock statuses: the answer of the last lock as 0 locked, 1 not supported, 2 needs an elevated
// process, 3 anything else.
inline constexpr int32_t kClockLocked = 0;
inline constexpr int32_t kClockLockNotSupported = 1;
inline constexpr int32_t kClockLockNeedsAdmin = 2;
inline constexpr int32_t kClockLockOther = 3;
int32_t clockLockStatus(ReadingState answer);

// Up to five clocks of the card's list, ascending: with n distinct clocks, those at positions 0,
// n/4, n/2, 3n/4 and n - 1, each taken once.
std::vector<uint32_t> chooseMemoryClocks(std::vector<uint32_t> supported);

// The patterns run at each locked clock: address, all ones, random.
const std::vector<VramPattern>& memoryClockPatterns();

// One pattern pass over the claim: its wrong reads, all ones when it was not measured.
using PatternPassFn = std::function<Result<uint64_t>(const VramPattern&)>;

struct MemoryClockSweep {
  int32_t lock_status = kClockLockNotSupported;  // of the last lock asked
  bool locked = false;                           // a clock was locked at least once
};

// Locks each clock in turn (stopping on the stop query or a refused lock), lets it settle for
// 150 ms and runs the three passes; their counts go to the tally and to the clock's metric, named
// by the clock the card reports running at. A pass error is returned at once; an implausible count
// marks the tally not credible and ends the sweep. The caller resets the clock.
Result<Unit> runMemoryClockSweep(const std::vector<uint32_t>& clocks, const TestConfig& config,
                                 MemoryClockSweep& sweep, IGpuTelemetry& card, MemoryClockLock& lock,
                                 const PatternPassFn& pass, uint64_t words, SweepTally& tally, MetricMap& metrics);

// The sweep's memory-clock step on a card with telemetry: asks the card's clocks, runs the sweep
// under a lock marked in the local store, writes the flags and texts, and resets the clock.
void sweepMemoryClocks(const GpuContext& gpu, const TestConfig& config, const PatternPassFn& pass, uint64_t words,
                       SweepTally& tally, MetricMap& metrics);

}  // namespace xk
