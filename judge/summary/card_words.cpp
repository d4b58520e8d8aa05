/*
 * Reads a stored card's summary lines back and counts cards by outcome word for the fleet summary.
 * A card that carries a written summary is returned as stored, while an older one gets a word
 * worked out from its outcome and kind. wordRank orders the words, and othersList relies on its 0
 * to tell unranked words from ranked ones.
 */
#include "judge/summary/card_words.h"

#include <algorithm>
#include <functional>
#include <map>

#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "judge/summary/clause_writers.h"

namespace xk {

namespace {

// The word of a card written before summaries existed, from its outcome and kind; empty for none.
const char* legacyWord(const StoredCard& card) {
  const std::string& outcome = card.outcome;
  const std::string& kind = card.kind;
  // The order of the tests matters: a fault shows even on a card still in progress, while the
  // kinds below take precedence over the remaining outcomes. An "inventory" card with outcome
  // "not_tested" therefore gets the inventory word.
  if (outcome == "fault") return rowKey(TldrRow::WordFault);
  if (kind == "in_progress") return rowKey(TldrRow::WordInProgress);
  if (kind == "inventory") return rowKey(TldrRow::WordInventory);
  if (kind == "measurement") return rowKey(TldrRow::WordMeasurement);
  if (outcome == "not_tested") return rowKey(TldrRow::WordNotTested);
  if (outcome == "certified") {
    const bool rule_observed = std::any_of(card.observations.begin(), card.observations.end(),
                                           [](const StoredFinding& o) { return sourceHasPrefix(o.source, "rule:"); });
    // A certified card with a rule observation is worded as incomplete, not as free of faults.
    return rowKey(rule_observed ? TldrRow::WordIncomplete : TldrRow::WordNoFaultsFound);
  }
  if (outcome == "incomplete" || outcome == "anomaly") return rowKey(TldrRow::WordIncomplete);
  return "";
}

}  // namespace

nlohmann::json cardTldrLines(const nlohmann::json& card) { return cardTldrLines(readStoredCard(card)); }

nlohmann::json cardTldrLines(const StoredCard& stored) {
  // A stored summary that is not an array gives JSON null, which a caller can tell from the empty
  // array of a card without a word.
  if (stored.tldr_written) return stored.tldr_written->is_array() ? *stored.tldr_written : nlohmann::json();
  nlohmann::json lines = nlohmann::json::array();
  const std::string word = legacyWord(stored);
  if (word.empty()) return lines;
  lines.push_back({{"line", 1}, {"key", word}});
  lines.push_back({{"line", 1}, {"key", rowKey(TldrRow::HeadBeforeSummary)}});
  return lines;
}

int wordRank(std::string_view word_key) {
  if (word_key == rowKey(TldrRow::WordFault)) return 4;
  if (word_key == rowKey(TldrRow::WordNotTested)) return 3;
  if (word_key == rowKey(TldrRow::WordIncomplete)) return 2;
  if (word_key == rowKey(TldrRow::WordNoFaultsFound)) return 1;
  return 0;
}

bool allCardsSay(const std::vector<CardSummary>& summaries, TldrRow word) {
  const std::string_view key = rowKey(word);
  // front() is reached only inside the loop, so an empty list is not dereferenced.
  for (const CardSummary& s : summaries)
    if (s.word != key || s.short_phrase != summaries.front().short_phrase) return false;
  return true;
}

void appendOthersItem(nlohmann::json& list, const std::string& word_key, int64_t count) {
  // A caller may pass a fresh null value; other non-array content is discarded.
  if (!list.is_array()) list = nlohmann::json::array();
  nlohmann::json word = {{"k", word_key}};
  list.push_back(phraseArg(TldrRow::BoxOthersItem,
                           {{"word", std::move(word)}, {"n", numberArg(static_cast<double>(count), "count", 0)}}));
}

std::optional<nlohmann::json> othersList(const std::vector<CardSummary>& summaries, int32_t excluded_gpu) {
  // The descending key order puts the highest rank first when the map is walked.
  std::map<int, std::pair<std::string, int64_t>, std::greater<int>> ranked;
  std::vector<std::pair<std::string, int64_t>> unranked;
  for (const CardSummary& s : summaries) {
    if (s.gpu_index == excluded_gpu || s.word.empty()) continue;
    const int rank = wordRank(s.word);
    if (rank > 0) {
      auto& slot = ranked[rank];
      // Each nonzero rank belongs to exactly one word, so writing the word again on a repeat
      // changes nothing.
      slot.first = s.word;
      ++slot.second;
      continue;
    }
    // A linear search keeps the unranked words in order of first appearance, which a map keyed by
    // word would lose.
    auto it = unranked.begin();
    while (it != unranked.end() && it->first != s.word) ++it;
    if (it == unranked.end())
      unranked.emplace_back(s.word, 1);
    else
      ++it->second;
  }
  nlohmann::json items = nlohmann::json::array();
  // Cards worded incomplete, fault, inventory, incomplete give fault 1, incomplete 2, inventory 1.
  for (const auto& [rank, word] : ranked) appendOthersItem(items, word.first, word.second);
  for (const auto& [word, n] : unranked) appendOthersItem(items, word, n);
  if (items.empty()) return std::nullopt;
  return listArg(std::move(items));
}

}  // namespace xk
