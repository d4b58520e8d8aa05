// The passes of a VRAM sweep over its claim: the eight fill-and-verify patterns, the self-test
// injectors planted between a fill and its verify, the read-back of captured wrong words, and the
// walk counters that prove a pass touched every word. Everything runs on the sweep's thread and
// the card's default stream.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/test_config.h"
#include "core/vram_inject.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/gpu_owners.h"
#include "modules/memory/sweep_tally.h"
#include "modules/memory/vram_claim.h"
#include "modules/memory/vram_pattern.h"

namespace xk {

struct VramPattern {
  uint64_t value;  // data word, or seed
  int32_t kind;
  const char* name;
};

// The eight patterns in sweep order.
const std::vector<VramPattern>& vramPatterns();

// The pattern as pass p (from 0) uses it: the random seed moves with the pass, modulo-20 takes the
// complement of its value on odd passes.
VramPattern patternForPass(const VramPattern& pattern, int32_t pass);

// The device state of one sweep: the claim, the miscompare counter, the capture slots and the two
// walk counters (slot 0 words written, slot 1 words read), the injectors and whether one planted
// its fault. The counters must be allocated before a pass runs.
struct VramSweepDevice {
  explicit VramSweepDevice(GpuRuntime& runtime)
      : rt(runtime), claim(runtime), mismatch_count(runtime), bad_words(runtime), walk(runtime) {}

  GpuRuntime& rt;
  VramClaim claim;
  DeviceBuffer<uint64_t> mismatch_count;
  DeviceBuffer<BadWord> bad_words;
  DeviceBuffer<uint64_t> walk;
  uint64_t epoch = 0;
  VramInjectors inject;
  bool injected = false;
};

// Arms walk slot `slot` at a fresh epoch and answers the start value it now holds.
uint64_t armWalk(VramSweepDevice& dev, int slot);
// The slot was read back and moved by exactly `expected` words since `start`.
bool walkCovered(VramSweepDevice& dev, int slot, uint64_t start, uint64_t expected);

// Launches the fill kernel over one buffer (claim indices from `base`) adding to walk slot `slot`.
int launchFill(VramSweepDevice& dev, uint64_t* buffer, uint64_t words, uint64_t value, int32_t kind, uint64_t base,
               int slot);

// The wrong reads of one pattern over the whole claim, or all ones when the pass could not show that
// it wrote and compared every word.
Result<uint64_t> runPatternPass(VramSweepDevice& dev, const VramPattern& pattern);

// The two injectors; each does nothing when disarmed or when its words are not in the claim.
Result<Unit> injectWord(VramSweepDevice& dev);
Result<Unit> injectAlias(VramSweepDevice& dev);

// The 16 capture slots.
Result<std::vector<BadWord>> readBadWords(VramSweepDevice& dev);

// The pattern sweep, repeated for `vram_soak_s`: books every pass into the tally, writes the soak
// metrics; an error only when a pass failed before any credible miscompare was counted.
Result<Unit> runPatternSweep(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, int32_t gpu,
                             MetricMap& metrics);

}  // namespace xk
