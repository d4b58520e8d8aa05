// Reads what the checks measured of one card from a stored run document: the step results under
// "modules", found by the steps' stored names (the names are the document's format). The card's
// authenticity checks (card_authenticity.h) weigh these against the reference.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "hal/inventory/card_authenticity.h"

namespace xk {

// Fills the measured fields of `in` from the entries of card `index`: the best FP64 rate of the
// burn-in and the perf step, the silicon step's compute units, FP64 per unit clock and power
// headroom, and the rays of a passed ray-tracing step. Members of the wrong type read as absent.
void readCardMeasurements(const nlohmann::json& document, int64_t index, SkuCheckInput& in);

}  // namespace xk
