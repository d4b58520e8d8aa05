// The host half of the all-reduce check's comparison: each card's tally of compared all-reduces,
// built from the differences of its device counters between two reads, and the card's verdict
// with its texts. Shared by both vendors' modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "modules/transfer/allreduce_kernels.h"

namespace xk {

struct AllReduceTally {
  NcclCounts last{};  // the totals read after the card's last comparison
  int64_t compared = 0;
  uint64_t wrong = 0;
  int64_t wrong_iterations = 0;
  int64_t first_wrong = -1;
  uint64_t unwritten = 0;
  int64_t unwritten_iterations = 0;
  int64_t first_unwritten = -1;
  uint64_t input_changed = 0;
  int64_t input_changed_iterations = 0;
  int64_t first_input_changed = -1;
  std::string note;  // the first reason an all-reduce of this card could not be compared

  // Counts all-reduce `number` of n elements from the totals read now. `all_written`: every card's
  // operand kernel was counted to have written the whole message of this all-reduce.
  void addComparison(const NcclCounts& totals, uint64_t n, uint64_t number, bool all_written);
};

enum class TallyClass { mismatch = 0, not_compared = 1, unwritten = 2, clean = 3 };
TallyClass classifyTally(const AllReduceTally& tally);

struct AllReduceVerdict {
  Status status = Status::Inconclusive;
  std::string evidence;
  std::string failure_text;  // empty = no failure
};

// Fail on wrong or changed elements, Inconclusive when nothing (or not everything) could be
// compared or part of the answer never arrived, else `clean` (Pass, or Warning for link recovery
// events) with no evidence.
AllReduceVerdict judgeAllReduceCard(const AllReduceTally& tally, Status clean);

std::string mismatchText(const AllReduceTally& tally);
std::string notComparedText(const AllReduceTally& tally);
std::string unwrittenText(const AllReduceTally& tally);

// The failure of card `position`'s all-reduce: its own first error, else the group's, else the
// GPUs whose calls failed.
std::string callFailureText(const std::string& prefix, const std::string& group_error,
                            const std::vector<std::string>& card_errors, const std::vector<int32_t>& gpu_indices,
                            size_t position);

// Keeps the first text a slot is given.
void keepFirstError(std::string& slot, const std::string& text);

}  // namespace xk
