/*
 * Finds the outcome word's key among a card's summary clauses; a clause without a line number is
 * skipped, and a line of 1.9 counts as 1.
 */
#include "judge/tldr_word.h"

#include <cmath>

#include "judge/stored_assessment.h"

namespace xk {

std::string outcomeWordKey(const std::vector<StoredClause>& clauses) {
  for (const StoredClause& clause : clauses) {
    if (!clause.line || std::trunc(*clause.line) != 1) continue;
    if (clause.key.size() >= 10 && clause.key.rfind("tldr.word.", 0) == 0) return clause.key;
  }
  return {};
}

std::string tldrOutcomeWordKey(const nlohmann::json& card) { return outcomeWordKey(readStoredCard(card).tldr); }

}  // namespace xk
