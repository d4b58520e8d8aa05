// The residency screen of a VRAM claim: the card fills each chunk, timed; chunks it fills far
// more slowly than its fastest full-size chunk are taken to lie in system memory. The opening
// screen releases them, claims the same again in 64 MiB pieces and gives up what still lands in
// system memory; the closing screen only measures, for the residency verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "modules/check_toolkit.h"
#include "modules/memory/vram_claim.h"
#include "modules/memory/vram_passes.h"

namespace xk {

inline constexpr double kResidencyRatio = 0.25;

// The fill rate (bytes per second) of one device-visible buffer, writing at least 1 GiB; 0 when
// the walk counter cannot prove that every word was written or no time passed.
Result<double> timedFill(VramSweepDevice& dev, uint64_t* buffer, uint64_t words, uint64_t base);

// Three rounds of timed fills over every chunk, then the suspects re-measured between two fresh
// measurements of the reference chunk. `rates` receives each chunk's best rate.
Result<std::optional<SlowChunks>> screenResidency(VramSweepDevice& dev, std::vector<double>* rates);

// What the opening screen changes in the sweep.
struct OpeningScreen {
  uint64_t given_up = 0;  // bytes left out of the claim because they stayed in system memory
  std::string text;       // the residency text ending in " -- released untested ", or empty
};

// The opening screen and its consequences on the claim, with its metrics and the host fill probe;
// fills `screen.opening` and `screen.host_fill_rate`.
Result<OpeningScreen> runOpeningScreen(VramSweepDevice& dev, ResidencyScreen& screen, MetricMap& metrics);

}  // namespace xk
