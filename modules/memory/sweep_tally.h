// What the passes of one VRAM sweep found, and how one pass is booked into it: whether its counter
// can be believed, its captured wrong words read back and sampled (for the bit statistics, the
// localiser and the verdict), and a bounded list of mismatch records. Both vendors' sweeps use it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/test_config.h"
#include "modules/check_toolkit.h"
#include "modules/memory/vram_pattern.h"

namespace xk {

// Texts of the sweep are appended to its evidence only while it is shorter than this.
inline constexpr size_t kTallyEvidenceLimit = 400;
inline constexpr size_t kMaxSampledWords = 256;
inline constexpr size_t kMaxAddressSamples = 64;
inline constexpr size_t kMaxMismatchRecords = 64;

struct SweepTally {
  uint64_t mismatches = 0;             // every booked miscompare
  bool not_credible = false;           // a counter or read-back could not be true; never cleared
  uint64_t credible_mismatches = 0;
  uint64_t locked_clock_mismatches = 0;
  int32_t credible_passes = 0;
  uint64_t element_reads = 0;          // full-claim comparisons outside the pattern sweeps
  std::string evidence;
  std::array<int64_t, 16> buckets{};   // sampled wrong words per sixteenth of the claim
  std::vector<uint64_t> bad_words;     // claim word indices, at most 256
  struct Value {
    uint64_t got;
    uint64_t expected;
  };
  std::vector<Value> bad_values;       // the same words' values
  int32_t pass = 0;                    // pattern sweeps started so far
  std::map<std::string, uint64_t> pattern_bad;
  std::vector<BadWord> address_samples;  // at most 64
  std::optional<Error> stop_error;
  std::string stop_pattern;
  std::vector<MismatchRecord> records;   // at most 64
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The pattern, leg and pass stamped on the records of a read-back.
struct ReadbackTag {
  std::string pattern;
  std::string leg;
  int32_t pass = 0;
};

// Reads the captured wrong words of the last pass back from the card.
using BadWordReader = std::function<Result<std::vector<BadWord>>()>;

// Books one pattern pass: `count` is its counter (all ones when the pass did not show that every
// word was written and compared), `ceiling` the most it can be (the claim's words).
void bookPatternPass(SweepTally& tally, const TestConfig& config, const std::string& pattern, uint64_t count,
                     uint64_t ceiling, const BadWordReader& reader);

// Reads the captured words back and samples them; false when the read fails (the stop error is then
// recorded) or the words do not look like real miscompares.
bool readBackOffenders(SweepTally& tally, uint64_t count, uint64_t words, const BadWordReader& reader,
                       const ReadbackTag& tag, const std::string& label);

// Appends a mismatch record unless 64 are held.
void appendMismatch(SweepTally& tally, const BadWord& bad, const std::string& pattern, const std::string& leg,
                    int32_t pass);

// Books the retention check; a failed read-back is returned.
Result<Unit> bookRetention(SweepTally& tally, MetricMap& metrics, const TestConfig& config, uint64_t count,
                           uint64_t ceiling, const BadWordReader& reader);

// The sampled positions as sixteenths of the claim, when any were sampled and the tally is credible.
void writeBadBuckets(MetricMap& metrics, const SweepTally& tally);

// a <= b x c, also when b x c overflows; with b or c 0, true only when a is 0.
bool productCovers(uint64_t a, uint64_t b, uint64_t c);

// False only when an error is present and it is a device loss.
bool noDeviceLoss(const std::optional<Error>& error);

// Appends `text` to the evidence while it is shorter than `limit`.
void appendWhileShort(std::string& evidence, size_t limit, const std::string& text);

}  // namespace xk
