#include <algorithm>
#include <cmath>

#include "core/metric_value.h"
#include "judge/run/run_readers.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_words.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/phrase_values.h"
#include "judge/summary/summary_lines.h"

namespace xk {

CardSummary summarizeCard(const FleetCard& card) {
  CardSummary s;
  s.gpu_index = card.card->gpu_index;
  s.where = wherePhrase(s.gpu_index, card.inventory_entry);
  s.burnin_entry = card.burnin_entry;
  // Without lines the word stays empty and the phrase null; buildTldr then writes no clause for
  // the card.
  if (!card.lines) return s;
  for (const TldrClause* clause : clausesOnLine(*card.lines, 1)) {
    const std::string_view key = rowKey(clause->row);
    if (s.word.empty() && key.size() > 9 && key.starts_with("tldr.word.")) {
      s.word = key;
      continue;
    }
    // The first head on the line wins. Its row and a copy of its arguments become a phrase, so the
    // same words can stand inside a headline while the card's own clause stays as it was.
    if (s.short_phrase.is_null() && key.size() > 9 && key.starts_with("tldr.head."))
      s.short_phrase = phraseArg(clause->row, clause->args);
  }
  return s;
}

// With several matches the earliest in card order is returned. The pointer goes into the vector,
// so it holds as long as the vector is not changed.
const CardSummary* summaryWithWord(const std::vector<CardSummary>& summaries, std::string_view word_key) {
  for (const CardSummary& s : summaries)
    if (s.word == word_key) return &s;
  return nullptr;
}

namespace {

// What the headline has used up: gpu is the card it is about, -1 for none; short_phrase is the
// reason it gave for all cards at once, null for none.
struct Headline {
  int32_t gpu = -1;
  nlohmann::json short_phrase;
};

// The culprit, not-tested or incomplete headline about one card with the others counted.
bool cardHeadline(const std::vector<CardSummary>& summaries, TldrClauses& clauses, TldrRow word, const char* what,
                  TldrRow row, TldrRow any, Headline& headline) {
  const CardSummary* s = summaryWithWord(summaries, rowKey(word));
  // No card with the word, or a card without a phrase, writes nothing; the false result makes the
  // caller use BoxNoBuildClaim.
  if (!s || s->short_phrase.is_null()) return false;
  ArgsBuilder set;
  putArg(set, "where", s->where);
  putArg(set, what, s->short_phrase);
  putArg(set, "others", othersList(summaries, s->gpu_index));
  // The fallback keeps the card and its phrase and drops the others.
  addClauseOrAny(clauses, 0, row, set, any, {{"where", s->where}, {what, s->short_phrase}});
  headline.gpu = s->gpu_index;
  return true;
}

// A run that loaded no cards together says nothing of the build, but what it found on a card (a
// fault, no result, an incomplete check) leads, in the card's own words, the worst word first.
// (Cards tested one at a time each had a whole check: there the isolate sentence leads.)
void cardLedHeadline(const std::vector<CardSummary>& summaries, int top, TldrClauses& clauses, Headline& headline) {
  static constexpr TldrRow kWords[] = {TldrRow::WordIncomplete, TldrRow::WordNotTested, TldrRow::WordFault};
  // Ranks 2, 3 and 4 map to entries 0, 1 and 2 of kWords, so rank 4 picks WordFault. A lower rank
  // would index before the array, and the array must stay in step with wordRank.
  if (top < 2) return;
  const CardSummary* s = summaryWithWord(summaries, rowKey(kWords[top - 2]));
  if (!s || s->short_phrase.is_null()) return;
  addTldrClause(clauses, 0, TldrRow::BoxLead, {{"where", s->where}, {"word", {{"k", s->word}}}, {"short", s->short_phrase}});
  headline.gpu = s->gpu_index;
}

void buildBoxHeadline(const std::vector<CardSummary>& summaries, const Box& box, TldrClauses& clauses,
                      Headline& headline) {
  const LoadMode load_mode = box.load_mode;
  int top = 0;
  for (const CardSummary& s : summaries) top = std::max(top, wordRank(s.word));
  // These two modes return with the headline record untouched, so every card that has a phrase
  // keeps its long form below.
  if (load_mode == LoadMode::one_at_a_time) return addTldrClause(clauses, 0, TldrRow::BoxIsolate);
  if (load_mode == LoadMode::unknown) return addTldrClause(clauses, 0, TldrRow::BoxNoBuildClaim);
  // Stands before the test for a joint load, so that when no card was tested the shared reason is
  // given instead of BoxNoLoad.
  if (allCardsSay(summaries, TldrRow::WordNotTested)) {
    addTldrClause(clauses, 0, TldrRow::BoxNotTestedAll, {{"why", summaries.front().short_phrase}});
    headline.short_phrase = summaries.front().short_phrase;
    return;
  }
  if (load_mode != LoadMode::together) {
    // The lead about the worst card, if there is one, precedes BoxNoLoad; both clauses are kept.
    cardLedHeadline(summaries, top, clauses, headline);
    return addTldrClause(clauses, 0, TldrRow::BoxNoLoad);
  }
  bool written = false;
  if (top == 4) {
    written = cardHeadline(summaries, clauses, TldrRow::WordFault, "what", TldrRow::BoxCulprit, TldrRow::BoxCulpritAny, headline);
  } else if (top == 3) {
    written = cardHeadline(summaries, clauses, TldrRow::WordNotTested, "why", TldrRow::BoxNotTestedSome,
                           TldrRow::BoxNotTestedSomeAny, headline);
  } else if (top == 2) {
    if (allCardsSay(summaries, TldrRow::WordIncomplete)) {
      addTldrClause(clauses, 0, TldrRow::BoxIncompleteAll, {{"short", summaries.front().short_phrase}});
      headline.short_phrase = summaries.front().short_phrase;
      written = true;
    } else {
      written = cardHeadline(summaries, clauses, TldrRow::WordIncomplete, "short", TldrRow::BoxIncomplete,
                             TldrRow::BoxIncompleteAny, headline);
    }
  } else if (top == 1) {
    // The time claimed for the whole box is the shortest soak of its cards. A single card without
    // a soak value ends the loop and drops the time altogether.
    std::optional<double> least;
    bool every = true;
    for (const CardSummary& s : summaries) {
      const auto soak =
      s.burnin_entry ? metricValue(readEntryView(*s.burnin_entry).metrics, metric::soak_s_sum) : std::nullopt;
      if (!soak) {
        every = false;
        break;
      }
      least = least ? std::min(*least, *soak) : *soak;
    }
    // Soaks of 1790 s and 1835 s give 1790 / 60 = 29.8, written as 30 minutes. 20 s rounds to 0
    // and selects the row without a time.
    const double minutes = every && least ? std::round(*least / 60) : 0;
    const nlohmann::json n = numberArg(static_cast<double>(summaries.size()), "count", 0);
    if (minutes >= 1)
      addTldrClause(clauses, 0, TldrRow::BoxNoFaultsFound, {{"n", n}, {"min", numberArg(minutes, "min", 0)}});
    else
      addTldrClause(clauses, 0, TldrRow::BoxNoFaultsFoundAny, {{"n", n}});
    written = true;
  }
  // Reached for a rank that no branch handles and for a card headline that found no phrase, so
  // there is always a headline.
  if (!written) addTldrClause(clauses, 0, TldrRow::BoxNoBuildClaim);
}

}  // namespace

TldrClauses buildTldr(const std::vector<FleetCard>& cards, const Box& box, const RunHeaderFacts& header) {
  TldrClauses clauses;
  if (box.kind != "check" || header.card_count < 2) return clauses;
  bool unnumbered = false;
  std::vector<CardSummary> summaries;
  for (const FleetCard& card : cards) {
    // A card with a negative index cannot be named. One of them is enough to replace the headline
    // with BoxUnnumbered, though the numbered cards still get their clauses.
    if (card.card->gpu_index < 0) {
      unnumbered = true;
      continue;
    }
    summaries.push_back(summarizeCard(card));
  }
  // Also leaves out BoxUnnumbered when no card has a number.
  if (summaries.empty()) return clauses;
  Headline headline;
  if (unnumbered)
    addTldrClause(clauses, 0, TldrRow::BoxUnnumbered);
  else
    buildBoxHeadline(summaries, box, clauses, headline);

  nlohmann::json counted = nlohmann::json::array();
  for (const FleetCard& card : cards) {
    const int32_t gpu = card.card->gpu_index;
    // Picks the numbered cards known from the inventory alone, with no outcome. Those without a
    // model name are listed by index only.
    if (card.card->kind != "inventory" || card.card->outcome || gpu < 0) continue;
    const std::string model = card.inventory_entry ? readCardView(*card.inventory_entry).model : "";
    const nlohmann::json index = numberArg(gpu, "code", 0);
    if (!model.empty())
      counted.push_back(phraseArg(TldrRow::WhereIndex, {{"i", index}, {"model", textArg(model)}}));
    else
      counted.push_back(phraseArg(TldrRow::WhereIndexAny, {{"i", index}}));
  }
  if (!counted.empty()) addTldrClause(clauses, 0, TldrRow::BoxNotChecked, {{"gpus", listArg(std::move(counted))}});

  for (const CardSummary& s : summaries) {
    if (s.word.empty()) continue;
    const nlohmann::json word = {{"k", s.word}};
    // The short form is used when the headline already gave this phrase for all cards, when the
    // card has no phrase, or when the headline is about this very card. If GPU 3 is the culprit,
    // its clause carries just the word while the other cards keep their phrases.
    const bool short_form = (!headline.short_phrase.is_null() && headline.short_phrase == s.short_phrase) ||
                            s.short_phrase.is_null() || (headline.gpu >= 0 && headline.gpu == s.gpu_index);
    if (short_form)
      addTldrClause(clauses, 0, TldrRow::BoxCardAny, {{"where", s.where}, {"word", word}});
    else
      addTldrClause(clauses, 0, TldrRow::BoxCard, {{"where", s.where}, {"word", word}, {"short", s.short_phrase}});
  }
  return clauses;
}

}  // namespace xk
