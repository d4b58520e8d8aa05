// The per-SM check's verdict over the counters its kernel left: which SMs ran blocks, which had
// threads that computed wrong, and whether the blocks covered the die. Plain functions over plain
// records, so every verdict is testable without a card.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"

namespace xk {

// The counters read back from the card, one word per SM slot.
struct SmCheckCounts {
  std::vector<uint32_t> exec;        // blocks run
  std::vector<uint32_t> fail;        // threads that failed the exact checks
  std::vector<uint32_t> round_fail;  // threads that passed them but ended the rounding chain wrong
  uint32_t wrong_low = 0xFFFFFFFFu;  // the lowest and highest wrong rounding-chain word
  uint32_t wrong_high = 0;
  uint32_t host_hits = 0;        // blocks that applied the integer injection
  uint32_t host_round_hits = 0;  // blocks that applied the rounding-chain injection
};

struct SmCheckSummary {
  uint32_t sms_reached = 0;
  uint32_t sms_failed = 0;
  uint64_t threads_failed = 0;
  std::vector<FaultUnit> fault_units;  // {SM slot, failing threads on it}
  // Every thread that passed the exact checks ended the rounding chain on one and the same wrong
  // word: the card agrees with itself and disagrees with the host, so it is not counted.
  bool reference_off = false;
};

struct SmCoverageVerdict {
  Status status = Status::Inconclusive;
  std::optional<Error> failure;
};

SmCheckSummary summarizeSmCheck(const SmCheckCounts& counts, uint32_t threads_per_block);

// Fail when an SM had failing threads; else Inconclusive when the blocks reached fewer SMs than
// the card has (or it has none); else Pass.
SmCoverageVerdict judgeSmCoverage(int32_t sm_count, int32_t sms_reached, int32_t sms_failed);

}  // namespace xk
