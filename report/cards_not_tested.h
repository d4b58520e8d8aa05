// The cards of another vendor that a run left out (the host's "cards_not_tested"): the line that
// names them and the command that tests them, and a lenient reader of the run document's list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/telemetry/host_info.h"

namespace xk {

// The line that names one vendor's cards the run left out and the command that tests them, in the
// console's words ("cli.collect.cards_not_tested"), without line breaks.
std::string cardsNotTestedLine(const CardsNotTested& cards);
// The same cards in the desktop's words ("gui.result.cards_not_tested"): its card list picks them.
std::string cardsNotPickedLine(const CardsNotTested& cards);

// The run document's host "cards_not_tested", read leniently: an entry without a known vendor or
// without a model name is left out, and at most kMaxVendorsNotTested entries of at most
// kMaxModelsNotTested names each are read.
inline constexpr size_t kMaxVendorsNotTested = 8;
inline constexpr size_t kMaxModelsNotTested = 64;
std::vector<CardsNotTested> cardsNotTestedOf(const nlohmann::json& document);

}  // namespace xk
