#include "report/pdf_outcome_box.h"

#include <gtest/gtest.h>

namespace xk::pdf_outcome_box_test {
namespace {

using nlohmann::json;

TEST(PdfOutcomeBox, OneFaultyCardTakesItsWordGlyphAndShade) {
  const json doc = {{"gpus", {{{"index", 0}, {"model", "Card A"}, {"pci_bus_id", "0000:01:00.0"}}}},
                    {"assessment", {{"verdict", "repairable"}, {"cards", {{{"gpu_index", 0}, {"outcome", "fault"}, {"kind", "measurement"}}}}}}};
  const OutcomeBox box = pdfOutcomeBox(doc);
  EXPECT_TRUE(box.has_assessment);
  ASSERT_EQ(box.cards.size(), 1u);
  const OutcomeBoxCard& card = box.cards[0];
  EXPECT_EQ(card.word, "FAULTY");
  EXPECT_EQ(card.glyph, "\xE2\x9C\x95");
  EXPECT_EQ(toneShade(card.colour), 0.8);
  EXPECT_EQ(card.model, "Card A");
  EXPECT_EQ(card.pci_bus_id, "0000:01:00.0");
  EXPECT_FALSE(card.headline.empty());
  EXPECT_NE(card.headline, card.word);
}

TEST(PdfOutcomeBox, CardsAndTheirAbsence) {
  // "cards": [] is an assessment without a conclusion.
  OutcomeBox empty = pdfOutcomeBox({{"assessment", {{"cards", json::array()}}}});
  EXPECT_TRUE(empty.has_assessment);
  EXPECT_TRUE(empty.cards.empty());
  // A card element that is not an object is passed over; a card without "gpu_index" is -1.
  OutcomeBox two = pdfOutcomeBox({{"assessment", {{"cards", {7, {{"tldr", json::array()}}}}}}});
  ASSERT_EQ(two.cards.size(), 1u);
  EXPECT_EQ(two.cards[0].gpu_index, -1);
  EXPECT_EQ(two.cards[0].headline, "No conclusion recorded.");
  // Without "cards": the older rules' verdict.
  OutcomeBox legacy = pdfOutcomeBox({{"assessment", {{"verdict", "non-repairable"}}}});
  EXPECT_FALSE(legacy.has_assessment);
  EXPECT_EQ(legacy.legacy_line, "Conclusion by the rules in use before 2026-10: not repairable.");
  EXPECT_EQ(legacyVerdictLine(json::object()), "No conclusion recorded.");
}

}  // namespace
}  // namespace xk::pdf_outcome_box_test
