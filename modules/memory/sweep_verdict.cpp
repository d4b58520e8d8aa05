/*
 * Turns a finished sweep tally and the sweep's byte sizes into a module result: metrics, evidence
 * text, mismatch records and a status. The tally is first checked against the number of
 * comparisons the sweep made, and the status is then chosen from credible miscompares, lost
 * credibility or coverage, in that order. Later steps may replace that status, for a sweep that
 * stopped early, for miscompares at a locked clock and for unproven residency, so their order
 * matters. The search for repeated addresses comes last because it explains only a result that is
 * still a failure. The tally must be complete beforehand, and it may be changed here.
 */
#include "modules/memory/sweep_verdict.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "core/inject_spec.h"
#include "core/metric_catalog.h"

namespace xk {

namespace {

// A zero denominator gives 0 rather than a NaN or infinity, so the shares can be compared and
// printed when nothing was free.
double share(uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

void appendNote(std::string& evidence, const std::string& text) {
  if (!evidence.empty()) evidence += "  ";
  evidence += text;
}

// The patterns whose words do not depend on the claim word index beyond a period dividing the
// aliasing granule: the four solid ones and the walking bit.
constexpr const char* kAliasCleanPatterns[] = {"0x0000000000000000", "0xFFFFFFFFFFFFFFFF", "0xAAAAAAAAAAAAAAAA",
                                               "0x5555555555555555", "walking-bit"};
// 8192 words of 8 bytes are 64 KiB.
constexpr uint64_t kAliasGranuleWords = 8192;
constexpr uint64_t kAliasMinAddressMiscompares = 4096;

// Looks up without inserting: a pattern with no booked miscompare has no entry and counts as 0.
uint64_t patternCount(const SweepTally& tally, const char* name) {
  auto it = tally.pattern_bad.find(name);
  return it == tally.pattern_bad.end() ? 0 : it->second;
}

// The distance of the aliased word the address samples show, or none.
std::optional<uint64_t> aliasDistance(const SweepTally& tally, uint64_t tested_words) {
  if (patternCount(tally, "address") < kAliasMinAddressMiscompares) return std::nullopt;
  // One miscompare in these patterns rules aliasing out: two addresses sharing a cell would still
  // read the same value there, so the damage must be of another kind.
  for (const char* p : kAliasCleanPatterns) {
    if (patternCount(tally, p) != 0) return std::nullopt;
  }
  std::optional<uint64_t> distance;
  for (const BadWord& s : tally.address_samples) {
    // The values are taken as word indices: the one read back must lie inside the tested claim and
    // differ from the word's own.
    if (s.got >= tested_words || s.got == s.expected) return std::nullopt;
    const uint64_t d = s.got > s.expected ? s.got - s.expected : s.expected - s.got;
    // Read 20480 where 4096 was expected: the distance 16384 is two granules and passes, while
    // 16385 ends the search. Every sample must then give the same distance, and with no samples
    // the answer stays empty.
    if (d % kAliasGranuleWords != 0) return std::nullopt;
    if (distance && *distance != d) return std::nullopt;
    distance = d;
  }
  return distance;
}

}  // namespace

CoverageVerdict coverageVerdict(int shortfall, double free_share, double requested_share, double tested_of_free,
                                double untested_gib) {
  char buf[320];
  // Code 2 means too little memory was free, 3 that too little of the free memory was granted; any
  // other code returns the default verdict.
  if (shortfall == 2) {
    std::snprintf(buf, sizeof buf,
                  "only %.0f%% of VRAM was free to test, so %.1f GiB was never checked -- close other GPU apps (or run "
                  "headless) and re-run",
                  free_share * 100, untested_gib);
  } else if (shortfall == 3) {
    std::snprintf(buf, sizeof buf,
                  "the driver granted only %.0f%% of the %.0f%% of free VRAM this profile asked for, so %.1f GiB was "
                  "never checked -- re-run on a less-fragmented or headless GPU",
                  tested_of_free * 100, requested_share * 100, untested_gib);
  } else {
    return CoverageVerdict{};
  }
  return CoverageVerdict{Status::Inconclusive, Error{FailureKind::cuda_error, buf}};
}

StopVerdict stopVerdict(const Error& stop_error, const std::string& stop_pattern) {
  StopVerdict v;
  v.text = "the sweep stopped in pattern " + stop_pattern + " on an error (" + stop_error.context + ")";
  // A lost device leaves the question open and passes its own error on as the failure; after any
  // other error the miscompares already measured still count as a fault.
  if (isDeviceLostError(stop_error)) {
    v.status = Status::Inconclusive;
    v.failure = stop_error;
    v.text += ": the miscompares here were measured before the device was lost, over less of the chip than a full "
              "sweep covers.";
  } else {
    v.status = Status::Fail;
    v.text += ": the miscompares here come from the passes that ran before it, so this is a real memory fault "
              "measured over less of the chip than a full sweep covers.";
  }
  return v;
}

void writeSweepResult(GpuModuleResult& result, SweepTally& tally, const SweepSizes& sizes,
                      const std::optional<std::string>& host_note, const std::string& static_note, bool injected,
                      bool residency_unproven) {
  const double coverage = share(sizes.tested_bytes, sizes.total_bytes);
  const double free_share = share(sizes.free_bytes, sizes.total_bytes);
  const double tested_of_free = share(sizes.tested_bytes, sizes.free_bytes);
  const double requested_share = share(sizes.requested_bytes, sizes.free_bytes);
  setMetric(result, metric::vram_chunks_count, Measurement(static_cast<double>(sizes.chunks)));
  setMetric(result, metric::vram_tested_bytes_sum, Measurement(static_cast<double>(sizes.tested_bytes)));
  setMetric(result, metric::vram_size_bytes_total, Measurement(static_cast<double>(sizes.total_bytes)));
  setMetric(result, metric::vram_free_bytes, Measurement(static_cast<double>(sizes.free_bytes)));
  setMetric(result, metric::vram_coverage_frac, Measurement(coverage));
  setMetric(result, metric::vram_free_frac, Measurement(free_share));
  setMetric(result, metric::vram_tested_of_free_frac, Measurement(tested_of_free));
  setMetric(result, metric::vram_patterns_run_count, Measurement(static_cast<double>(kVramPatternCount)));
  // Written before the plausibility check below, so this metric keeps the booked count even when
  // the tally is then found not credible.
  setMetric(result, metric::vram_sweep_mismatches_count, Measurement(static_cast<double>(tally.mismatches)));
  for (const auto& [pattern, count] : tally.pattern_bad) {
    result.metrics[std::string(metricName(metric::vram_bad_pattern_count_)) + pattern].v = static_cast<double>(count);
  }

  std::string evidence = tally.evidence;
  if (host_note && evidence.size() < kTallyEvidenceLimit) evidence += *host_note;
  if (!static_note.empty() && evidence.size() < kTallyEvidenceLimit) evidence += static_note;
  // The banner goes in front after the length checks, so it neither uses up the evidence limit nor
  // is dropped by it.
  if (injected) {
    setMetric(result, metric::vram_verify_injected_flag, Measurement(1.0));
    evidence = kSelfTestBanner + evidence;
  }
  result.evidence = std::move(evidence);

  // How often each word was compared: one per extra full read plus one per pattern in each sweep
  // started. The clamp keeps a negative pass from turning into a huge unsigned factor.
  const uint64_t reads_per_word = tally.element_reads + kVramPatternCount * static_cast<uint64_t>(std::max(0, tally.pass));
  // A word can miscompare at most once per read, so 1000 words read 9 times allow 9000. Beyond
  // that no count is believed: the credible totals and records are cleared, which steers the
  // status below to the non-credible branch.
  if (!productCovers(tally.mismatches, reads_per_word, sizes.tested_words)) {
    tally.not_credible = true;
    tally.credible_mismatches = 0;
    tally.credible_passes = 0;
    tally.records.clear();
  }
  result.mismatches = tally.records;

  // Credible miscompares outrank lost credibility: a rejected pass does not cancel a fault that
  // another pass showed.
  const bool miscompares = tally.credible_passes > 0 && tally.credible_mismatches != 0;
  if (miscompares) {
    result.status = Status::Fail;
    if (tally.not_credible) {
      setMetric(result, metric::vram_noexec_partial_flag, Measurement(1.0));
      appendNote(result.evidence,
                 "part of the sweep returned a non-credible readback and was discarded; the miscompares below come "
                 "from the passes that DID execute, so this is a real memory fault measured over less of the chip "
                 "than a full sweep covers.");
    }
  } else if (tally.not_credible) {
    setMetric(result, metric::vram_noexec_flag, Measurement(1.0));
    markNoCredibleResult(result, "the memory sweep");
    appendNote(result.evidence,
               std::string(tally.credible_passes > 0 ? "vram test did not execute in full: "
                                                     : "vram test did not execute: ") +
                   "the mismatch counter/readback is not credible (counter exceeds the arithmetic ceiling, the "
                   "readback returned unwritten memory, or the kernels did not write and compare every word) -- a "
                   "dead/reset device context or driver gap, not measured VRAM damage. Re-test; if this repeats, "
                   "check the host/driver (TDR).");
  } else {
    int shortfall = 0;
    // With 20 of 24 GiB free and 18 requested, the share asked for is 0.9 and the bound 0.81:
    // testing 16 GiB (0.8) falls short, 17 (0.85) does not. Too little free memory is tested
    // first, so it wins when both hold.
    if (free_share < 0.7) shortfall = 2;
    else if (requested_share > 0 && tested_of_free < 0.9 * requested_share) shortfall = 3;
    if (shortfall != 0) {
      setMetric(result, metric::vram_undertested_flag, Measurement(1.0));
      // The min keeps the unsigned subtraction from wrapping should the tested bytes exceed the
      // total; the untested size is then 0.
      CoverageVerdict c = coverageVerdict(shortfall, free_share, requested_share, tested_of_free,
                                          static_cast<double>(sizes.total_bytes - std::min(sizes.tested_bytes, sizes.total_bytes)) /
                                              1073741824.0);
      result.status = c.status;
      result.failure = c.failure;
    } else {
      result.status = Status::Pass;
    }
  }

  // Replaces the Fail set above, since a lost device turns it into Inconclusive. Without credible
  // miscompares the stop error changes nothing here.
  if (miscompares && tally.stop_error) {
    StopVerdict s = stopVerdict(*tally.stop_error, tally.stop_pattern);
    result.status = s.status;
    result.failure = s.failure;
    appendNote(result.evidence, s.text);
  }

  // Only a Pass is lowered to Warning; a failure or an inconclusive result already says more.
  if (tally.locked_clock_mismatches != 0 && result.status == Status::Pass) {
    result.status = Status::Warning;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%" PRIu64, tally.locked_clock_mismatches);
    appendNote(result.evidence,
               std::string(buf) +
                   " miscompare(s) appeared ONLY at a LOCKED memory clock, none at stock -- a timing-margin lead, not "
                   "a proven defect (a pstate the card may never use in service). Re-run without --mclk-sweep to "
                   "confirm the card is clean at stock, and treat a rising error count with clock as evidence of "
                   "marginal memory timing.");
  }

  if (residency_unproven) {
    setMetric(result, metric::vram_residency_unproven_flag, Measurement(1.0));
    // Overrides even a Fail, as miscompares in the computer's RAM would not speak for the card. A
    // result that is already Inconclusive keeps its own failure text.
    if (result.status != Status::Inconclusive) {
      result.status = Status::Inconclusive;
      result.failure = Error{FailureKind::cuda_error,
                             "the memory sweep could not show that what it tested was the card's own memory and not "
                             "the computer's RAM -- close other programs that use the GPU and re-run"};
    }
  }

  // Aliasing is sought only in a credible sweep that was not stopped, because the clean patterns
  // count as evidence only if they ran.
  if (result.status == Status::Fail && !tally.not_credible && !tally.stop_error && !tally.address_samples.empty()) {
    if (std::optional<uint64_t> d = aliasDistance(tally, sizes.tested_words)) {
      const uint64_t bytes = *d * 8;
      setMetric(result, metric::vram_alias_offset_bytes, Measurement(static_cast<double>(bytes)));
      char size[48];
      // The distance is a multiple of 64 KiB, so the division to KiB is exact: 8192 words give 64
      // KiB, 131072 words give 1 MiB.
      if (bytes % (uint64_t{1} << 20) != 0) {
        std::snprintf(size, sizeof size, "%" PRIu64 " KiB", bytes / 1024);
      } else {
        std::snprintf(size, sizeof size, "%" PRIu64 " MiB", bytes >> 20);
      }
      appendNote(result.evidence,
                 std::string("The memory repeats its addresses: the address pattern read back the index of a word ") +
                     size +
                     " away, while the solid patterns and the walking bit read clean -- two addresses land in one "
                     "cell. The card may report more memory than is fitted (its firmware or a capacity "
                     "modification), or an address line to a memory chip is broken: compare the fitted chips with "
                     "the reported capacity before replacing any chip.");
    }
  }
}

}  // namespace xk
