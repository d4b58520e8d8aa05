// What the controller hands a check besides the card: the cards of the window the check leaves out.
#include "gui/shell/gui_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui::gui_controller_test {
namespace {

GpuInfo card(Vendor vendor, const std::string& model) {
  GpuInfo g;
  g.ctx.props.vendor = vendor;
  g.ctx.props.model = model;
  return g;
}

// A check on one card leaves out every other card of the window, per vendor in the order the window
// met them: those of the other vendor and those of its own.
TEST(GuiController, ACheckLeavesOutEveryCardNotSelected) {
  Inventory window;
  window.gpus = {card(Vendor::NVIDIA, "NVIDIA GeForce RTX 4090"), card(Vendor::AMD, "AMD Radeon RX 7900 XTX"),
                 card(Vendor::NVIDIA, "NVIDIA RTX A6000"), card(Vendor::AMD, "AMD Instinct MI210")};
  struct Case {
    int32_t selected;
    std::vector<std::pair<Vendor, std::vector<std::string>>> left_out;
  } cases[] = {
      {0, {{Vendor::AMD, {"AMD Radeon RX 7900 XTX", "AMD Instinct MI210"}}, {Vendor::NVIDIA, {"NVIDIA RTX A6000"}}}},
      {3, {{Vendor::NVIDIA, {"NVIDIA GeForce RTX 4090", "NVIDIA RTX A6000"}}, {Vendor::AMD, {"AMD Radeon RX 7900 XTX"}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<Vendor, std::vector<std::string>>> got;
    for (const CardsNotTested& cards : cardsNotSelected(window, c.selected)) got.emplace_back(cards.vendor, cards.models);
    EXPECT_EQ(got, c.left_out) << c.selected;
  }
  Inventory one;
  one.gpus = {card(Vendor::NVIDIA, "NVIDIA GeForce RTX 4090")};
  EXPECT_TRUE(cardsNotSelected(one, 0).empty());
}

}  // namespace
}  // namespace xk::gui::gui_controller_test
