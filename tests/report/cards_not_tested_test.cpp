#include "report/cards_not_tested.h"

#include <gtest/gtest.h>

namespace xk::cards_not_tested_test {
namespace {

using nlohmann::json;

// The record's list of cards the run left out reads back in the console's words, leniently.
TEST(CardsNotTested, TheRecordsListReadsBackInTheConsolesWords) {
  const json doc = {{"host",
                     {{"cards_not_tested",
                       {{{"vendor", "AMD"}, {"count", 2}, {"models", {"Radeon A", "Radeon B"}}},
                        {{"vendor", "intel"}, {"count", 1}, {"models", {"Arc"}}},
                        {{"vendor", "NVIDIA"}, {"models", json::array()}},
                        {{"vendor", "NVIDIA"}, {"models", {7, "", "RTX 4090"}}},
                        "not an entry"}}}}};
  const std::vector<CardsNotTested> cards = cardsNotTestedOf(doc);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cardsNotTestedLine(cards[0]),
            "Not tested by this run: 2 AMD card(s) (Radeon A, Radeon B). Test them with `quenvale --amd collect`.");
  EXPECT_EQ(cardsNotTestedLine(cards[1]),
            "Not tested by this run: 1 NVIDIA card(s) (RTX 4090). Test them with `quenvale --nvidia collect`.");
  // The desktop's own card list picks any card: it points there, not to the command line.
  EXPECT_EQ(cardsNotPickedLine(cards[1]),
            "Not tested by this run: 1 NVIDIA card(s) (RTX 4090). To test one, press New check and choose it under "
            "The card.");
  for (const json& absent : {json::object(), json{{"host", {{"cards_not_tested", "AMD"}}}}, json{{"host", 3}}})
    EXPECT_TRUE(cardsNotTestedOf(absent).empty()) << absent.dump();
  json many = {{"host", {{"cards_not_tested", json::array()}}}};
  for (int i = 0; i < 20; ++i) many["host"]["cards_not_tested"].push_back({{"vendor", "AMD"}, {"models", {"R"}}});
  EXPECT_EQ(cardsNotTestedOf(many).size(), kMaxVendorsNotTested);
}

}  // namespace
}  // namespace xk::cards_not_tested_test
