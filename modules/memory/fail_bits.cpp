/*
 * Counts which bits, byte lanes and folded DQ lines differ between the sampled words and their
 * expected values, then turns the counts into metrics, one evidence line and a fault class.
 * computeFailBits runs first, because its statistics are all that writeFailBits reads.
 * classifyFault needs just the two stuck-lane numbers from them, beside the partition counts, so
 * it can also be called without a localiser result. No changing state is kept between calls.
 */
#include "modules/memory/fail_bits.h"

#include <cstdio>

#include "core/metric_catalog.h"

namespace xk {

namespace {

// The strict comparison gives ties to the lowest line. When no line has a count, `top` and
// `top_count` keep the caller's values, which for FailBitStats are -1 and 0.
template <typename Lines>
void topLine(const Lines& lines, int32_t& count_lines, int32_t& top, uint32_t& top_count) {
  uint32_t best = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto n = static_cast<uint32_t>(lines[i]);
    if (n > 0) ++count_lines;
    if (n > best) {
      best = n;
      top = static_cast<int32_t>(i);
      top_count = n;
    }
  }
}

}  // namespace

FailBitStats computeFailBits(const std::vector<SweepTally::Value>& values) {
  FailBitStats s;
  s.words = static_cast<uint32_t>(values.size());
  for (const SweepTally::Value& v : values) {
    const uint64_t flips = v.got ^ v.expected;
    // Makes a word count once per lane however many of its bits flipped there; lane_words is later
    // compared with a number of words, not bits.
    bool lane_seen[8] = {};
    for (int b = 0; b < 64; ++b) {
      if (((flips >> b) & 1) == 0) continue;
      s.per_bit[b] += 1;
      lane_seen[b / 8] = true;
      s.dq16[b % 16] += 1;
      s.dq32[b % 32] += 1;
      s.flipped_bits += 1;
    }
    for (int k = 0; k < 8; ++k) {
      if (lane_seen[k]) s.lane_words[k] += 1;
    }
  }
  // Integer arithmetic for three quarters rounded up: 3 words give 3, 4 give 3 and 5 give 4.
  const uint32_t threshold = (3 * s.words + 3) / 4;
  for (int k = 0; k < 8; ++k) {
    if (s.lane_words[k] > 0) ++s.lanes_hit;
    // The minimum of 3 words also covers empty input, where the threshold is 0 and all eight lanes
    // would otherwise pass as stuck.
    if (s.words >= 3 && s.lane_words[k] >= threshold) {
      ++s.stuck_lanes;
      if (s.stuck_lane < 0) s.stuck_lane = k;
    }
  }
  uint32_t best = 0;
  for (int b = 0; b < 64; ++b) {
    if (s.per_bit[b] > best) {
      best = s.per_bit[b];
      s.dominant_bit = b;
    }
  }
  topLine(s.dq16, s.dq16_lines, s.dq16_top, s.dq16_top_count);
  topLine(s.dq32, s.dq32_lines, s.dq32_top, s.dq32_top_count);
  return s;
}

void writeFailBits(MetricMap& metrics, std::string& evidence, const FailBitStats& s) {
  if (s.stuck_lanes > 1) {
    metrics[metricName(metric::vram_fail_stuck_byte_lanes_n_count)] = Measurement(static_cast<double>(s.stuck_lanes));
  }
  metrics[metricName(metric::vram_fail_byte_lanes_count)] = Measurement(static_cast<double>(s.lanes_hit));
  for (int k = 0; k < 8; ++k) {
    if (s.lane_words[k] > 0) metrics["vram_fail_byte_" + std::to_string(k)] = Measurement(static_cast<double>(s.lane_words[k]));
  }
  for (int i = 0; i < 16; ++i) {
    if (s.dq16[i] > 0) {
      metrics[metricName(metric::vram_fail_dq16_count_) + std::to_string(i)] = Measurement(static_cast<double>(s.dq16[i]));
    }
  }
  for (int i = 0; i < 32; ++i) {
    if (s.dq32[i] > 0) {
      metrics[metricName(metric::vram_fail_dq32_count_) + std::to_string(i)] = Measurement(static_cast<double>(s.dq32[i]));
    }
  }
  char buf[320];
  if (s.stuck_lane >= 0) {
    metrics[metricName(metric::vram_fail_stuck_byte_lane_code)] = Measurement(static_cast<double>(s.stuck_lane));
    std::snprintf(buf, sizeof buf, "fail-bits: byte lane %d (DQ %d-%d) stuck in %u/%u samples -> one chip's data byte ",
                  s.stuck_lane, 8 * s.stuck_lane, 8 * s.stuck_lane + 7, s.lane_words[static_cast<size_t>(s.stuck_lane)],
                  s.words);
    evidence += buf;
    // A stuck lane explains the flips by itself, so the dominant-line and scattered texts are
    // skipped and at most one line is appended.
    return;
  }
  if (s.lanes_hit <= 0) return;
  if (s.flipped_bits >= 8 && s.dq16_top >= 0) {
    std::snprintf(buf, sizeof buf,
                  "fail-bits: %d byte lane(s), dominant bit %d; concentrated on DQ %d of 16 (%u/%u) and DQ %d of 32 "
                  "(%u/%u) -- one data line, not scattered cells ",
                  s.lanes_hit, s.dominant_bit, s.dq16_top, s.dq16_top_count, static_cast<unsigned>(s.flipped_bits),
                  s.dq32_top, s.dq32_top_count, static_cast<unsigned>(s.flipped_bits));
  } else {
    std::snprintf(buf, sizeof buf, "fail-bits: scattered across %d byte lane(s) (cell-level, dominant bit %d) ",
                  s.lanes_hit, s.dominant_bit);
  }
  evidence += buf;
}

// Partition evidence takes precedence over the stuck lanes, which are consulted when fewer than
// two partitions were seen or none was bad. With 8 partitions, 1 bad gives kind 1, 5 give kind 2
// and 8 give kind 3; with 2 partitions both bad gives kind 2, as two are too few to call it all of
// them.
FaultClass classifyFault(int32_t partitions, int32_t bad_partitions, int32_t stuck_lane, int32_t stuck_lanes) {
  int32_t kind = 0;
  if (partitions >= 2 && bad_partitions >= 1) {
    if (bad_partitions == 1) kind = 1;
    else if (bad_partitions < partitions) kind = 2;
    else if (partitions >= 3) kind = 3;
    else kind = 2;
  } else if (stuck_lanes >= 4) {
    kind = 3;
  } else if (stuck_lanes == 2 || stuck_lanes == 3) {
    kind = 2;
  } else if (stuck_lane >= 0) {
    kind = 1;
  }
  static const struct {
    const char* label;
    const char* text;
  } kClasses[] = {
      {"unknown", "insufficient localization to classify -- enable GPU perf counters for channel-level attribution"},
      {"single-chip",
       "faults localize to one memory partition / DQ byte lane -- consistent with a SINGLE memory device (or its "
       "clamshell pair); the tool does not name which one, confirm with --thermal-locate or the board schematic "
       "before desoldering"},
      {"multi-chip",
       "faults span several memory partitions -- more than one memory device implicated; the tool does not name "
       "them, identify them with --thermal-locate or the board schematic before desoldering"},
      {"controller-or-power",
       "faults span ALL/most memory partitions or half the data bus -- NOT a single chip; suspect the memory "
       "controller/IMC or VRAM power (VDDQ). A chip swap will NOT fix it"},
  };
  // `kind` indexes the table directly, so the order of its rows is part of the classification.
  return FaultClass{kind, kind, kClasses[kind].label, kClasses[kind].text};
}

}  // namespace xk
