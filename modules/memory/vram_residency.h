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

// The bytes a timed fill writes at the least, in whole fills of its buffer (one at the least): 1 GiB,
// so that a short chunk is timed over a meaningful interval. A simulated card's fill lasts its
// modelled time whatever the host takes (the machine's clock waits for the host's work between two
// launches), so there the repetition is host work alone: a simulated machine's work scale (below
// 1) scales it, as it scales a profile's repeated work.
uint64_t timedFillMinBytes(double work_scale);

// The fill rate (bytes per second) of one device-visible buffer, writing at least
// `timedFillMinBytes` of the card's runtime's work scale; 0 when the walk counter cannot prove that
// every word was written or no time passed.
Result<double> timedFill(VramSweepDevice& dev, uint64_t* buffer, uint64_t words, uint64_t base);

// Three rounds of timed fills over every chunk (on a simulated card, as many as its work scale
// leaves, one at the least), then the suspects re-measured between two fresh measurements of the
// reference chunk. `rates` receives each chunk's best rate.
Result<std::optional<SlowChunks>> screenResidency(VramSweepDevice& dev, std::vector<double>* rates);

// What the opening screen changes in the sweep.
struct OpeningScreen {
  uint64_t given_up = 0;  // bytes left out of the claim because they stayed in system memory
  std::string text;       // the residency text ending in " -- released untested ", or empty
};

// The opening screen and its consequences on the claim, with its metrics and the host fill probe
// (the best of three timed fills of pinned host memory, scaled as the rounds are); fills
// `screen.opening` and `screen.host_fill_rate`.
Result<OpeningScreen> runOpeningScreen(VramSweepDevice& dev, ResidencyScreen& screen, MetricMap& metrics);

}  // namespace xk
