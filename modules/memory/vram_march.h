// The passes of a VRAM sweep after the pattern sweep: the six March C- elements, the retention
// pass (fill, wait with the memory idle, verify) and the static-read observation (fill once, then
// only read for a while), all over the claim with the "random" data.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/test_config.h"
#include "modules/check_toolkit.h"
#include "modules/memory/sweep_tally.h"
#include "modules/memory/vram_passes.h"

namespace xk {

struct VramMarchElement {
  uint8_t read;
  uint8_t inverted;
  uint8_t write;
  uint8_t descending;
};

// The March C- elements in order.
const VramMarchElement* vramMarchElements();
inline constexpr int kVramMarchElementCount = 6;
// Words one march thread walks.
inline constexpr uint64_t kVramMarchSegment = 8192;

// The march data: the "random" pattern's seed as pass 1 uses it.
uint64_t vramMarchData();

// The wrong reads of one element over the claim, or all ones when the walk counter does not prove
// every word was touched.
Result<uint64_t> runMarchElement(VramSweepDevice& dev, const VramMarchElement& element);

// The six elements, booked into the tally, with the march metrics and phase outcome; an error only
// when an element failed before any credible miscompare was counted.
Result<Unit> runMarch(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, int32_t gpu,
                      MetricMap& metrics);

// Fill, wait `vram_retention_s` of machine time, verify, and book it.
Result<Unit> runRetention(VramSweepDevice& dev, SweepTally& tally, const TestConfig& config, MetricMap& metrics);

// The static-read observation for `vram_static_s`; answers its note (empty when nothing read back
// wrong, or when the observation was abandoned). Never fails the sweep.
std::string runStaticRead(VramSweepDevice& dev, const TestConfig& config, MetricMap& metrics);

std::string staticReadNote(uint64_t wrong_reads, uint64_t passes, double first_fail_s);

}  // namespace xk
