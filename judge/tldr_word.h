// The outcome word of a card's stored summary lines.
#pragma once

#include <string>

#include <vector>

#include <nlohmann/json.hpp>

#include "judge/stored_assessment.h"

namespace xk {

// The key of the first clause whose line is 1 (a number cut toward zero) and whose key begins
// with "tldr.word."; empty when there is none.
std::string outcomeWordKey(const std::vector<StoredClause>& clauses);
// The "key" of the first clause of the card's "tldr" array whose "line" is 1 and whose key begins
// with "tldr.word."; empty when there is none (a card written before summaries existed).
std::string tldrOutcomeWordKey(const nlohmann::json& card);

}  // namespace xk
