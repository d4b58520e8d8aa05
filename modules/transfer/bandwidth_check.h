// The bandwidth check of a vendor's cards: per card the host-to-GPU, GPU-to-host and on-GPU copy
// rates, the copy round trip, the PCIe link state and the verdict (Fail on a wrong word,
// Inconclusive when nothing trustworthy was measured, Pass otherwise). Both vendors' modules run
// this body through their own GPU runtime.
#pragma once

#include <semaphore>
#include <string>
#include <vector>

#include "core/bandwidth_inject.h"
#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "modules/check_toolkit.h"
#include "modules/transfer/copy_check.h"
#include "modules/transfer/copy_plan.h"

namespace xk {

// Everything one card's device work produced, for `concludeBandwidth`.
struct BandwidthReadings {
  uint64_t buffer_bytes = 0;
  Result<CopyRate> host_to_device{Error{}};
  Result<CopyRate> device_to_host{Error{}};
  Result<CopyRate> device_to_device{Error{}};
  Result<CopyCheck> round_trip{Error{}};
  PcieLinkReading link_under_copy;  // read while the first host-to-GPU window ran
  PcieLinkReading link_after;       // read once the round trip was over
  MemoryTopology topology = MemoryTopology::none;
};

// The end of one card's measurement: the first failure (host to GPU, GPU to host, on the card,
// round trip) is the result; a host-link rate above its PCIe ceiling (dedicated memory only) is a
// failure too, unless the round trip found wrong words: then the round trip stands, the ceiling
// text goes to `rate_note` and the six rate keys are withheld. Otherwise every metric of the check
// is written to `metrics` and the round trip is the result.
Result<CopyCheck> concludeBandwidth(const BandwidthReadings& readings, MetricMap& metrics, std::string* rate_note);

// The card's verdict from its measurement: Fail with the round trip's evidence when a word came
// back wrong, Pass when none did, Inconclusive with the failure otherwise. `inject` is the run's
// injector (its word and mask are quoted by the self-test text).
void judgeBandwidthCard(GpuModuleResult& slot, Result<CopyCheck> outcome, const BandwidthInject& inject,
                        const std::string& rate_note);

// Turns at the round trip: each writes and reads its card's whole buffer on the host, and a
// simulated card's pinned memory costs this computer only the pages the host wrote. Two at once
// hold two cards' buffers (512 MiB at the default size), less than a four-card machine's burn-in
// holds; all four of that machine at once held more than its burn-in.
using RoundTripTurns = std::counting_semaphore<4>;
inline constexpr std::ptrdiff_t kRoundTripsAtOnce = 2;

// One card's whole measurement through `rt`; metrics are written only when it succeeds. A turn of
// `round_trip_turns` is held through the round trip, so the cards measured together that share
// them take turns at theirs.
Result<CopyCheck> measureBandwidth(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                   const BandwidthInject& inject, MetricMap& metrics, std::string* rate_note,
                                   RoundTripTurns* round_trip_turns = nullptr);

// The step on every card at once, one worker each; the injector is read from the environment once
// and acts on the first card only. The rates of all cards are measured together; their round trips
// take kRoundTripsAtOnce turns.
ModuleResult runBandwidth(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards);

}  // namespace xk
