/*
 * Reduces the per-slot counters to faults, then to a status. Whether the host's reference is off
 * is settled over all slots first, because that decides what counts as a fault in each.
 */
#include "modules/silicon/sm_check_verdict.h"

#include <algorithm>
#include <string>

namespace xk {

SmCheckSummary summarizeSmCheck(const SmCheckCounts& counts, uint32_t threads_per_block) {
  SmCheckSummary out;
  const size_t slots = std::min({counts.exec.size(), counts.fail.size(), counts.round_fail.size()});
  uint64_t exec_sum = 0, fail_sum = 0, round_sum = 0;
  for (size_t i = 0; i < slots; ++i) {
    exec_sum += counts.exec[i];
    fail_sum += counts.fail[i];
    round_sum += counts.round_fail[i];
  }
  // Two blocks of 128 threads make 256: 3 exact failures and 253 rounding failures on one word
  // mean the reference is off. One thread ending right brings the sum to 255, and the rounding
  // failures count.
  out.reference_off = round_sum != 0 && round_sum + fail_sum == uint64_t{threads_per_block} * exec_sum &&
                      counts.wrong_low == counts.wrong_high;
  for (size_t i = 0; i < slots; ++i) {
    if (counts.exec[i] > 0) ++out.sms_reached;
    const uint64_t bad = uint64_t{counts.fail[i]} + (out.reference_off ? 0 : counts.round_fail[i]);
    if (bad == 0) continue;
    ++out.sms_failed;
    out.threads_failed += bad;
    out.fault_units.push_back(FaultUnit{static_cast<int32_t>(i), bad});
  }
  return out;
}

SmCoverageVerdict judgeSmCoverage(int32_t sm_count, int32_t sms_reached, int32_t sms_failed) {
  // Tested before coverage, so a wrong SM fails the card even when others were missed.
  if (sms_failed > 0) return {Status::Fail, std::nullopt};
  if (sm_count <= 0 || sms_reached < sm_count) {
    return {Status::Inconclusive,
            makeError(FailureKind::cuda_error, "the per-SM check did not cover the die: it reached " +
                                                   std::to_string(sms_reached) + " of " + std::to_string(sm_count) +
                                                   " SMs, so the SMs it missed were not checked")};
  }
  return {Status::Pass, std::nullopt};
}

}  // namespace xk
