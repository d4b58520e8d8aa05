// What the controller hands a check besides the card: the cards of the window the check leaves out.
#include "gui/shell/gui_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui {
namespace {

GpuInfo card(Vendor vendor, const std::string& model) {
  GpuInfo g;
  g.ctx.props.vendor = vendor;
  g.ctx.props.model = model;
  return g;
}

// A check on one card leaves out the cards of every other vendor, per vendor in the order the
// window met them; its own vendor's other cards are the picker's choice and are not listed.
TEST(GuiController, ACheckLeavesOutTheCardsOfTheOtherVendors) {
  Inventory window;
  window.gpus = {card(Vendor::NVIDIA, "NVIDIA GeForce RTX 4090"), card(Vendor::AMD, "AMD Radeon RX 7900 XTX"),
                 card(Vendor::NVIDIA, "NVIDIA RTX A6000"), card(Vendor::AMD, "AMD Instinct MI210")};
  struct Case {
    Vendor tested;
    std::vector<std::pair<Vendor, std::vector<std::string>>> left_out;
  } cases[] = {
      {Vendor::NVIDIA, {{Vendor::AMD, {"AMD Radeon RX 7900 XTX", "AMD Instinct MI210"}}}},
      {Vendor::AMD, {{Vendor::NVIDIA, {"NVIDIA GeForce RTX 4090", "NVIDIA RTX A6000"}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<Vendor, std::vector<std::string>>> got;
    for (const CardsNotTested& cards : cardsOfOtherVendors(window, c.tested)) got.emplace_back(cards.vendor, cards.models);
    EXPECT_EQ(got, c.left_out);
  }
  Inventory one;
  one.gpus = {card(Vendor::NVIDIA, "NVIDIA GeForce RTX 4090"), card(Vendor::NVIDIA, "NVIDIA GeForce RTX 4090")};
  EXPECT_TRUE(cardsOfOtherVendors(one, Vendor::NVIDIA).empty());
}

}  // namespace
}  // namespace xk::gui
