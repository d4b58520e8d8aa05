// The GPU runtime a card came with (GpuContext::runtime): the inventory hands each card its
// vendor's runtime at discovery, and a check reaches the card through it, as it reaches the card's
// telemetry through the context. A test hands a context the runtime of the simulated machine it
// made.
#pragma once

#include <vector>

#include "core/gpu_context.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// The card's runtime; for a context that came without one, a runtime of `vendor` that answers every
// call "no device" with why.
GpuRuntime& runtimeOf(const GpuContext& card, Vendor vendor);
// The runtime the cards of one step share: the first card's (a step's cards are of one vendor).
GpuRuntime& runtimeOf(const std::vector<GpuContext>& cards, Vendor vendor);

}  // namespace xk
