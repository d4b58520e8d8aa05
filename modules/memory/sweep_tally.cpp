/*
 * Books the passes of a memory sweep into one SweepTally and decides for each whether its count
 * can be believed. A pattern pass first has its counter held against the ceiling; a nonzero count
 * must then be borne out by the captured words before it reaches the mismatch totals. The
 * retention check follows its own path, where the counter alone decides. One rejected pass marks
 * the whole tally not credible, yet what the accepted passes added stays.
 */
#include "modules/memory/sweep_tally.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/metric_catalog.h"

namespace xk {

namespace {

std::string badWordText(const BadWord& w) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "[word %" PRIu64 " got 0x%016" PRIx64 " exp 0x%016" PRIx64 "] ", w.word, w.got,
                w.expected);
  return buf;
}

// Both lists grow together, so the same index in bad_words and bad_values means the same word.
void sampleWord(SweepTally& tally, const BadWord& w) {
  if (tally.bad_words.size() >= kMaxSampledWords) return;
  tally.bad_words.push_back(w.word);
  tally.bad_values.push_back({w.got, w.expected});
}

}  // namespace

// The length is tested before the append, so the result may pass the limit: at 399 of 400 the
// whole text still goes in.
void appendWhileShort(std::string& evidence, size_t limit, const std::string& text) {
  if (evidence.size() < limit) evidence += text;
}

void bookPatternPass(SweepTally& tally, const TestConfig& config, const std::string& pattern, uint64_t count,
                     uint64_t ceiling, const BadWordReader& reader) {
  // A ceiling of 0 leaves no room for a miscompare, so a nonzero count is then over it.
  const bool over = ceiling != 0 ? count > ceiling : count != 0;
  if (config.on_phase) {
    if (over) {
      config.on_phase(pattern, 3, "counter over ceiling -- not measured");
    } else if (count == 0) {
      config.on_phase(pattern, 0, "");
    } else {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%" PRIu64 " mismatches", count);
      config.on_phase(pattern, 2, buf);
    }
  }
  bool credible = !over;
  // A zero count needs no read-back. The phase callback has already run here, so a pass reported
  // with mismatches can still be rejected below.
  if (credible && count > 0) {
    credible = readBackOffenders(tally, count, ceiling, reader, ReadbackTag{pattern, "sweep", tally.pass},
                                 "pattern " + pattern);
  }
  if (!credible) {
    tally.not_credible = true;
    return;
  }
  tally.credible_passes += 1;
  tally.credible_mismatches += count;
  tally.mismatches += count;
  if (count > 0) tally.pattern_bad[pattern] += count;
}

bool readBackOffenders(SweepTally& tally, uint64_t count, uint64_t words, const BadWordReader& reader,
                       const ReadbackTag& tag, const std::string& label) {
  Result<std::vector<BadWord>> got = reader();
  if (!got) {
    tally.stop_error = Error{got.error().kind, "reading back the offending words of " + std::to_string(count) +
                                                   " mismatches: " + got.error().context};
    tally.stop_pattern = tag.leg == "march" ? "random of the march" : tag.pattern;
    return false;
  }
  const std::vector<BadWord>& bad = *got;
  // The capture holds at most kBadCapture words, so a larger count can only be backed by that
  // many; fewer words than this contradict the counter.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kBadCapture));
  if (bad.size() < n) return false;
  // Every word is checked before the first is sampled, so a rejected read-back leaves no samples
  // or records behind.
  for (size_t i = 0; i < n; ++i) {
    if (bad[i].got == bad[i].expected) return false;
  }
  if (words != 0) {
    for (size_t i = 0; i < n; ++i) {
      const BadWord& w = bad[i];
      // word x 16 / words without overflow: words is at most 2^61 for any real claim.
      const uint64_t bucket = std::min<uint64_t>(static_cast<uint64_t>((static_cast<unsigned __int128>(w.word) * 16) / words), 15);
      // With 1000 words, word 500 gives 8000 / 1000 = bucket 8 and word 999 gives bucket 15; an
      // index past the claim is held at 15 to stay inside the array.
      tally.buckets[bucket] += 1;
      sampleWord(tally, w);
      appendMismatch(tally, w, tag.pattern, tag.leg, tag.pass);
      if (tag.pattern == "address" && tally.address_samples.size() < kMaxAddressSamples) {
        tally.address_samples.push_back(w);
      }
    }
  }
  if (tally.evidence.size() < kTallyEvidenceLimit) {
    tally.evidence += label + ": ";
    for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) tally.evidence += badWordText(bad[i]);
  }
  return true;
}

void appendMismatch(SweepTally& tally, const BadWord& bad, const std::string& pattern, const std::string& leg,
                    int32_t pass) {
  if (tally.records.size() >= kMaxMismatchRecords) return;
  MismatchRecord r;
  r.index = bad.word;
  r.xor_ = bad.got ^ bad.expected;
  // Keeps the flipped bits that read 1: got 0110 against expected 0011 differs in 0101, of which
  // 0100 rose to 1.
  r.flipped_to_1 = r.xor_ & bad.got;
  r.pattern = pattern;
  r.leg = leg;
  r.pass = pass;
  r.t_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - tally.started).count();
  tally.records.push_back(std::move(r));
}

Result<Unit> bookRetention(SweepTally& tally, MetricMap& metrics, const TestConfig& config, uint64_t count,
                           uint64_t ceiling, const BadWordReader& reader) {
  const bool credible = ceiling != 0 ? count <= ceiling : count == 0;
  if (!credible) {
    tally.not_credible = true;
    return Unit{};
  }
  // The totals are booked before the read-back, so a failing reader costs the samples and not the
  // count.
  tally.mismatches += count;
  tally.credible_mismatches += count;
  tally.credible_passes += 1;
  tally.element_reads += 1;
  metrics[metricName(metric::vram_retention_s)] = Measurement(static_cast<double>(config.vram_retention_s));
  metrics[metricName(metric::vram_retention_mismatches_count)] = Measurement(static_cast<double>(count));
  if (count == 0) return Unit{};
  Result<std::vector<BadWord>> got = reader();
  if (!got) return Error{got.error().kind, "reading back the offending words: " + got.error().context};
  const std::vector<BadWord>& bad = *got;
  const size_t n = std::min<size_t>({static_cast<size_t>(std::min<uint64_t>(count, kBadCapture)), bad.size()});
  for (size_t i = 0; i < n; ++i) {
    // Retention words are sampled without a bucket, so writeBadBuckets does not count them.
    sampleWord(tally, bad[i]);
    appendMismatch(tally, bad[i], "random", "retention", 0);
  }
  // Appended whatever the length of the pass lines before it: they alone would keep it out of every
  // card that failed four patterns.
  if (n > 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "retention(%ds) %" PRIu64 " word(s) changed, first [word %" PRIu64 " got 0x%016" PRIx64
                  " exp 0x%016" PRIx64 "] ",
                  config.vram_retention_s, count, bad[0].word, bad[0].got, bad[0].expected);
    tally.evidence += buf;
  }
  return Unit{};
}

void writeBadBuckets(MetricMap& metrics, const SweepTally& tally) {
  int64_t sum = 0;
  for (int64_t b : tally.buckets) sum += b;
  if (sum <= 0 || tally.not_credible) return;
  metrics[metricName(metric::vram_bad_buckets_n_count)] = Measurement(16.0);
  metrics[metricName(metric::vram_bad_bucket_virtual_only_flag)] = Measurement(1.0);
  for (size_t i = 0; i < tally.buckets.size(); ++i) {
    if (tally.buckets[i] > 0) {
      metrics[metricKey(metric_stem::vram_bad_bucket_count_, std::to_string(i).c_str())] =
          Measurement(static_cast<double>(tally.buckets[i]));
    }
  }
}

bool productCovers(uint64_t a, uint64_t b, uint64_t c) {
  if (b == 0 || c == 0) return a == 0;
  // Tests for overflow by division: b = 2^33 and c = 2^31 would wrap to 0, but 2^33 exceeds
  // UINT64_MAX / c = 2^33 - 1, and a product past 64 bits covers every a.
  if (b > UINT64_MAX / c) return true;
  return a <= b * c;
}

bool noDeviceLoss(const std::optional<Error>& error) { return !error || !isDeviceLostError(*error); }

}  // namespace xk
