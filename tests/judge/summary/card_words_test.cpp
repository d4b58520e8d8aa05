#include "judge/summary/card_words.h"

#include <gtest/gtest.h>

#include "judge/tldr_word.h"

namespace xk::card_words_test {
namespace {

using nlohmann::json;

TEST(CardWords, StoredClausesAndTheHeadOfCardsWrittenBeforeSummaries) {
  struct Case {
    json card;
    const char* lines;
  } cases[] = {
      {{{"tldr", json::array()}, {"outcome", "fault"}}, "[]"},
      {{{"tldr", json::object()}, {"outcome", "fault"}}, "null"},
      {{{"outcome", "fault"}, {"kind", "measurement"}},
       R"([{"key":"tldr.word.fault","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "not_tested"}, {"kind", "inventory"}},
       R"([{"key":"tldr.word.inventory","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "certified"}, {"observations", {{{"source", "rule:power.x"}}}}},
       R"([{"key":"tldr.word.incomplete","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "certified"}, {"observations", {{{"source", "route:x"}}}}},
       R"([{"key":"tldr.word.no_faults_found","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "certified"}, {"observations", {{{"source", "route:x"}}, {{"source", "rule:y"}}}}},
       R"([{"key":"tldr.word.incomplete","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "certified"}, {"observations", json::array({{{"source", "route:x"}}, 3})}},
       R"([{"key":"tldr.word.no_faults_found","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "certified"}, {"observations", json::object({{"source", "rule:y"}})}},
       R"([{"key":"tldr.word.no_faults_found","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "anomaly"}},
       R"([{"key":"tldr.word.incomplete","line":1},{"key":"tldr.head.before_summary","line":1}])"},
      {{{"outcome", "in_progress"}, {"kind", "check"}}, "[]"},
      {json::array(), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(cardTldrLines(c.card).dump(), c.lines) << c.card.dump();
  // The fallback is for display only: a card without "tldr" has no stored outcome word.
  EXPECT_EQ(tldrOutcomeWordKey(json{{"outcome", "fault"}}), "");
}

TEST(CardWords, RanksOrderTheWordsByHowMuchTheyAskForAttention) {
  EXPECT_EQ(wordRank("tldr.word.fault"), 4);
  EXPECT_EQ(wordRank("tldr.word.not_tested"), 3);
  EXPECT_EQ(wordRank("tldr.word.incomplete"), 2);
  EXPECT_EQ(wordRank("tldr.word.no_faults_found"), 1);
  for (const char* other : {"tldr.word.in_progress", "tldr.word.measurement", "tldr.word.certified", ""})
    EXPECT_EQ(wordRank(other), 0) << other;
}

CardSummary summary(int32_t gpu, const char* word, json short_phrase = nullptr) {
  CardSummary s;
  s.gpu_index = gpu;
  s.word = word;
  s.short_phrase = std::move(short_phrase);
  return s;
}

TEST(CardWords, OthersCountsTheOtherCardsByWord) {
  const std::vector<CardSummary> cards = {
      summary(0, "tldr.word.fault"),           summary(1, "tldr.word.no_faults_found"),
      summary(2, "tldr.word.fault"),           summary(3, "tldr.word.no_faults_found"),
      summary(4, "tldr.word.in_progress"),     summary(5, ""),
  };
  const auto others = othersList(cards, 0);
  ASSERT_TRUE(others);
  EXPECT_EQ(others->dump(),
            R"({"list":[{"args":{"n":{"n":1,"u":"count"},"word":{"k":"tldr.word.fault"}},"k":"tldr.box.others.item"},)"
            R"({"args":{"n":{"n":2,"u":"count"},"word":{"k":"tldr.word.no_faults_found"}},"k":"tldr.box.others.item"},)"
            R"({"args":{"n":{"n":1,"u":"count"},"word":{"k":"tldr.word.in_progress"}},"k":"tldr.box.others.item"}]})");
  EXPECT_FALSE(othersList({summary(0, "tldr.word.fault")}, 0));
  EXPECT_FALSE(othersList({summary(0, "tldr.word.fault"), summary(1, "")}, 0));
}

TEST(CardWords, AllCardsSayTheSameWordAndHead) {
  const json lost = {{"k", "tldr.head.not_tested.device_lost"}, {"args", {{"step", {{"k", "tldr.step.gemm"}}}}}};
  json lost_elsewhere = lost;
  lost_elsewhere["args"]["step"]["k"] = "tldr.step.vram";
  EXPECT_TRUE(allCardsSay({}, TldrRow::WordNotTested));
  EXPECT_TRUE(allCardsSay({summary(0, "tldr.word.not_tested", lost), summary(1, "tldr.word.not_tested", lost)},
                          TldrRow::WordNotTested));
  EXPECT_FALSE(allCardsSay(
      {summary(0, "tldr.word.not_tested", lost), summary(1, "tldr.word.not_tested", lost_elsewhere)},
      TldrRow::WordNotTested));
  EXPECT_FALSE(allCardsSay({summary(0, "tldr.word.not_tested", lost), summary(1, "tldr.word.fault", lost)},
                           TldrRow::WordNotTested));
}

}  // namespace
}  // namespace xk::card_words_test
