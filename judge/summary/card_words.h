// Reading a card's stored summary back, and the outcome words: their rank, and the fleet summary's
// helpers that count the cards by word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/stored_assessment.h"
#include "judge/summary/clause_catalog.h"
#include "judge/summary/summary_lines.h"

namespace xk {

// One card as the fleet summary sees it, after the card's own clauses were built.
struct CardSummary {
  int32_t gpu_index = -1;
  std::string word;                         // its line-1 "tldr.word." key, or empty
  nlohmann::json short_phrase;              // its line-1 head as a phrase value, or null
  nlohmann::json where;                     // its "tldr.where." phrase
  const nlohmann::json* burnin_entry = nullptr;  // not owned
};

// The fleet summary's record of a judged card: its index, the word and head of its line 1 (the
// first of each among its clauses), and its "where" phrase.
CardSummary summarizeCard(const FleetCard& card);
// The first summary with the word, or null.
const CardSummary* summaryWithWord(const std::vector<CardSummary>& summaries, std::string_view word_key);

// The card's clause array: its "tldr" member when it has one (null unless an array: a stored
// summary is never rebuilt); for a card written before summaries existed, its outcome word and
// "tldr.head.before_summary" on line 1, or an empty array when its outcome gives no word.
nlohmann::json cardTldrLines(const nlohmann::json& card);
// The same of a card entry as read.
nlohmann::json cardTldrLines(const StoredCard& card);

// "tldr.word.fault" 4, "not_tested" 3, "incomplete" 2, "no_faults_found" 1, any other text 0.
int wordRank(std::string_view word_key);

// Every summary has the row's word and a short equal to the first summary's; true for none.
bool allCardsSay(const std::vector<CardSummary>& summaries, TldrRow word);

// Appends the phrase "tldr.box.others.item" {"word": the word's phrase, "n": the count}.
void appendOthersItem(nlohmann::json& list, const std::string& word_key, int64_t count);

// The cards other than the excluded GPU, counted by word: ranked words from the highest rank down,
// then unranked words in order of first appearance; a card without a word is not counted. A list
// value of "tldr.box.others.item" phrases, absent when no card is counted.
std::optional<nlohmann::json> othersList(const std::vector<CardSummary>& summaries, int32_t excluded_gpu);

}  // namespace xk
