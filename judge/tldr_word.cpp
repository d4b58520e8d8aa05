#include "judge/tldr_word.h"

#include <cmath>

#include "judge/stored_assessment.h"

namespace xk {

namespace {

std::string outcomeWordKey(const StoredCard& card) {
  for (const StoredClause& clause : card.tldr) {
    if (!clause.line || std::trunc(*clause.line) != 1) continue;
    if (clause.key.size() >= 10 && clause.key.rfind("tldr.word.", 0) == 0) return clause.key;
  }
  return {};
}

}  // namespace

std::string tldrOutcomeWordKey(const nlohmann::json& card) { return outcomeWordKey(readStoredCard(card)); }

}  // namespace xk
