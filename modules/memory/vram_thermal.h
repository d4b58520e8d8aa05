// Thermal location of faulty VRAM cells: with the heatsink off, the card hammers exactly the cells
// the sweep found wrong, in gentle pulses, while the technician watches the memory chips with an
// infrared camera; the chip that warms is the one to replace. The hammering stops itself on the
// temperature caps, a fast rise, thermal throttling, the operator or its time limit, talks to the
// console directly and records what it did in the evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/telemetry.h"
#include "modules/check_toolkit.h"
#include "modules/memory/sweep_tally.h"
#include "modules/memory/vram_passes.h"

namespace xk {

inline constexpr double kThermalMemoryCapC = 90;

// What thermal-locate runs with, fixed when it starts.
struct ThermalParams {
  int32_t level = 1;         // 1..5; at most 3 without a usable memory temperature
  double die_cap_c = 70;
  int32_t limit_s = 60;
  int32_t pause_ms = 210;    // between pulses
  bool memory_usable = false;  // the card reads its memory temperature
};
ThermalParams thermalParams(const TestConfig& config, bool memory_usable);

// The chunk of the claim holding most of the bad word indices (the lowest on ties) and their
// offsets in it, ascending and each once; none when no index lies in the claim.
struct HammerTarget {
  size_t chunk = 0;
  std::vector<uint64_t> offsets;
};
std::optional<HammerTarget> hammerTarget(const VramClaim& claim, const std::vector<uint64_t>& bad_words);

// One pulse of the hammer on the card, waited for.
using PulseFn = std::function<Result<Unit>()>;

// The pulses and their stop tests (the console lines, the metrics and the evidence line): from the
// die temperature now, until a cap, a fast rise, a throttle, the operator, the time limit or a
// lost reading stops it. A failed pulse is returned.
Result<Unit> hammerUntilStopped(IGpuTelemetry& card, const ThermalParams& params, size_t cells, const PulseFn& pulse,
                                const TestConfig& config, MetricMap& metrics, std::string& evidence);

// The sweep's thermal-locate step over the tally's bad words: refused without a die temperature,
// skipped when no bad word lies in the claim or the address list cannot be allocated; a failure
// gives the diagnostic flag and the "aborted" line.
void locateThermally(VramSweepDevice& dev, const GpuContext& gpu, const TestConfig& config, SweepTally& tally,
                     MetricMap& metrics);

}  // namespace xk
