// The end of a VRAM sweep: the size, coverage and per-pattern metrics, the status and failure, and
// the evidence of one card, from its tally and the sizes it worked with. The one place that decides
// whether miscompares are believed, whether enough memory was covered to pass, and which cautions a
// reader sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "modules/memory/sweep_tally.h"

namespace xk {

// The number of patterns of one pattern sweep.
inline constexpr uint64_t kVramPatternCount = 8;

struct SweepSizes {
  uint64_t total_bytes = 0;      // the card's memory
  uint64_t free_bytes = 0;       // free when the claim was sized
  uint64_t requested_bytes = 0;  // what the profile asked to claim
  uint64_t tested_bytes = 0;
  uint64_t tested_words = 0;
  uint64_t chunks = 0;
};

struct CoverageVerdict {
  Status status = Status::Pass;
  std::optional<Error> failure;
};

struct StopVerdict {
  Status status = Status::Fail;
  std::optional<Error> failure;
  std::string text;
};

// `shortfall` 2: too little was free; 3: the driver granted less than was asked; anything else: Pass.
CoverageVerdict coverageVerdict(int shortfall, double free_share, double requested_share, double tested_of_free,
                                double untested_gib);

StopVerdict stopVerdict(const Error& stop_error, const std::string& stop_pattern);

// Writes the card's result from the sweep. `host_note` is the note on host memory and residency,
// `static_note` the static-read observation, `injected` whether a self-test injector planted a
// fault, `residency_unproven` whether the residency verdict gave a text. May clear the tally's
// credible counts and records (a counter above its ceiling).
void writeSweepResult(GpuModuleResult& result, SweepTally& tally, const SweepSizes& sizes,
                      const std::optional<std::string>& host_note, const std::string& static_note, bool injected,
                      bool residency_unproven);

}  // namespace xk
