// The outcome word of a card's stored summary lines.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace xk {

// The "key" of the first clause of the card's "tldr" array whose "line" is 1 and whose key begins
// with "tldr.word."; empty when there is none (a card written before summaries existed).
std::string tldrOutcomeWordKey(const nlohmann::json& card);

}  // namespace xk
