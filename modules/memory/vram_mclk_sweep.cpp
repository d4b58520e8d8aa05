/*
 * Looks for memory errors that depend on the memory clock by locking a few supported clocks in
 * turn and running short pattern passes at each. sweepMemoryClocks reads the card's clock list,
 * builds the lock and hands a thinned list to runMemoryClockSweep, which locks, waits, tests and
 * books clock by clock. MemoryClockSweep carries back whether a lock ever held and the last lock
 * answer, and the flags and evidence text are chosen from these. Once a lock object exists, every
 * outcome passes through the release and clock reset at the end.
 */
#include "modules/memory/vram_mclk_sweep.h"

#include <algorithm>
#include <string>

#include "core/clock.h"
#include "core/local_store.h"
#include "core/metric_catalog.h"

namespace xk {
namespace {

constexpr int64_t kSettleMs = 150;

// The query is optional, and calling an empty std::function throws, so its presence is tested
// first.
bool stopAsked(const TestConfig& config) { return config.should_stop && config.should_stop(); }

}  // namespace

int32_t clockLockStatus(ReadingState answer) {
  switch (answer) {
    case ReadingState::collected: return kClockLocked;
    case ReadingState::not_supported: return kClockLockNotSupported;
    case ReadingState::permission_denied: return kClockLockNeedsAdmin;
    default: return kClockLockOther;
  }
}

// Sorting and removing duplicates first makes positions meaningful. Ten distinct clocks give
// positions 0, 2, 5, 7 and 9; two clocks give 0, 0, 1, 1, 1, which the comparison with the last
// chosen value reduces to both clocks once.
std::vector<uint32_t> chooseMemoryClocks(std::vector<uint32_t> supported) {
  std::sort(supported.begin(), supported.end());
  supported.erase(std::unique(supported.begin(), supported.end()), supported.end());
  std::vector<uint32_t> chosen;
  const size_t n = supported.size();
  // Without this return, n - 1 would wrap around for an empty list.
  if (n == 0) return chosen;
  for (size_t at : {size_t{0}, n / 4, n / 2, 3 * n / 4, n - 1}) {
    if (chosen.empty() || chosen.back() != supported[at]) chosen.push_back(supported[at]);
  }
  return chosen;
}

const std::vector<VramPattern>& memoryClockPatterns() {
  static const std::vector<VramPattern> kPatterns = {
      {0, kVramAddress, "addr"},
      {0xFFFFFFFFFFFFFFFFull, kVramSolid, "ff"},
      {0x0123456789ABCDEFull, kVramRandom, "random"},
  };
  return kPatterns;
}

// A stop request is honoured between clocks, not between the passes at one clock. A refused lock
// ends the sweep without an error and leaves the reason in lock_status, while locked stays true if
// an earlier clock was held.
Result<Unit> runMemoryClockSweep(const std::vector<uint32_t>& clocks, const TestConfig& config,
                                 MemoryClockSweep& sweep, IGpuTelemetry& card, MemoryClockLock& lock,
                                 const PatternPassFn& pass, uint64_t words, SweepTally& tally, MetricMap& metrics) {
  for (uint32_t mhz : clocks) {
    if (stopAsked(config)) return Unit{};
    sweep.lock_status = clockLockStatus(lock.lock(mhz));
    if (sweep.lock_status != kClockLocked) return Unit{};
    sweep.locked = true;
    clock().sleepMs(kSettleMs);
    // Booked only after all the patterns at this clock have run, so a failed or implausible pass
    // leaves no partial sum in the tally or the metrics.
    uint64_t sum = 0;
    for (const VramPattern& pattern : memoryClockPatterns()) {
      Result<uint64_t> count = pass(pattern);
      if (!count) return count.error();
      // An unmeasured pass returns all ones, which exceeds any word count and is caught here too.
      if (words == 0 || *count > words) {
        tally.not_credible = true;
        return Unit{};
      }
      tally.element_reads += 1;
      sum += *count;
    }
    tally.mismatches += sum;
    tally.locked_clock_mismatches += sum;
    const ClockReading now = card.clocks();
    // The card may run at another clock than the one asked for, so its own reading names the
    // metric. The requested clock is used if there is no reading or it is 0.
    const uint32_t named = now.state == ReadingState::collected && now.memory_mhz != 0 ? now.memory_mhz : mhz;
    metrics[metricKey(metric_stem::vram_memory_clock_errors_count_, std::to_string(named).c_str())] =
        Measurement(static_cast<double>(sum));
  }
  return Unit{};
}

void sweepMemoryClocks(const GpuContext& gpu, const TestConfig& config, const PatternPassFn& pass, uint64_t words,
                       SweepTally& tally, MetricMap& metrics) {
  IGpuTelemetry& card = *gpu.telemetry;
  auto flag = [&metrics](metric::Id id, double v) { metrics[metricName(id)] = Measurement(v); };
  const SupportedClocks supported = card.supportedMemoryClocks();
  // With fewer than two clocks there is nothing to compare, so no lock is tried.
  if (supported.state != ReadingState::collected || supported.mhz.size() < 2) {
    flag(metric::vram_memory_clock_sweep_available_flag, 0);
    tally.evidence += "mclk-sweep: memory-clock control not supported on this GPU/driver ";
    card.resetMemoryClocks();
    return;
  }
  // Without a local store no marker can be left for the next start to undo a lock this run could
  // not: the lock then answers unavailable and nothing is locked.
  Result<std::string> store = dataDir();
  MemoryClockLock lock(card, store ? *store : std::string(), store ? gpu.props.pci_bus_id : std::string());
  MemoryClockSweep sweep;
  Result<Unit> ran = runMemoryClockSweep(chooseMemoryClocks(supported.mhz), config, sweep, card, lock, pass, words,
                                         tally, metrics);
  // An abort is recorded but doesn't return, so the flags below are still set and the clock is
  // still reset.
  if (!ran) {
    flag(metric::vram_memory_clock_diagnostic_error_flag, 1);
    appendWhileShort(tally.evidence, kTallyEvidenceLimit, "mclk-sweep aborted (" + ran.error().context + ") ");
  }
  // Tested first, so a sweep that held even one clock counts as available, whatever stopped it
  // later. The branches after it explain why no clock was ever locked.
  if (sweep.locked) {
    flag(metric::vram_memory_clock_sweep_available_flag, 1);
  } else if (stopAsked(config)) {
    tally.evidence += "mclk-sweep: stopped by the operator before a memory clock was locked ";
  } else if (sweep.lock_status == kClockLockNeedsAdmin) {
    flag(metric::vram_memory_clock_sweep_needs_admin_flag, 1);
    tally.evidence += "mclk-sweep needs ADMINISTRATOR/elevated to lock the memory clock -- skipped ";
  } else {
    flag(metric::vram_memory_clock_sweep_available_flag, 0);
    tally.evidence += "mclk-sweep: memory-clock lock not supported here ";
  }
  lock.release();
  card.resetMemoryClocks();
}

}  // namespace xk
