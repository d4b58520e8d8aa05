#include "judge/tldr_word.h"

#include <cmath>

namespace xk {

std::string tldrOutcomeWordKey(const nlohmann::json& card) {
  if (!card.is_object()) return {};
  const auto tldr = card.find("tldr");
  if (tldr == card.end() || !tldr->is_array()) return {};
  for (const nlohmann::json& clause : *tldr) {
    if (!clause.is_object()) continue;
    const auto key = clause.find("key");
    const auto line = clause.find("line");
    if (key == clause.end() || !key->is_string() || line == clause.end() || !line->is_number()) continue;
    const double l = line->get<double>();
    if (!std::isfinite(l) || std::trunc(l) != 1) continue;
    const std::string text = key->get<std::string>();
    if (text.size() >= 10 && text.rfind("tldr.word.", 0) == 0) return text;
  }
  return {};
}

}  // namespace xk
