// Behaviour of the kit's widgets that a reader of the window relies on.
#include "gui/kit/bars.h"
#include "gui/kit/ds_button.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/icons.h"
#include "gui/kit/text_draw.h"
#include "tests/gui/gui_test_env.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Menu_Item.H>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace xk::gui::widgets_test {
namespace {

class Widgets : public test::GuiFacesTest {};

TEST_F(Widgets, APickerWithoutAVendorShowsNeitherMarkNorChevron) {
  Fl_Double_Window window(400, 60);
  window.color(toColor(kWindowGround));
  auto* picker = new DsButton(0, 0, 400, 41, DsButton::Picker);
  picker->label = "No card";
  picker->detail = "";
  window.end();
  test::showAndSettle(&window);
  // Where a mark (x 13) and the chevron (x 400 - 27) would stand, only ground shows.
  for (int y = 0; y < 41; ++y) {
    EXPECT_NE(test::probe(&window, 14, y), kVendorMark);
    for (int x = 373; x < 387; ++x) ASSERT_NE(test::probe(&window, x, y), kSecondaryText) << x << "," << y;
  }
  picker->marker = 1;  // AMD: a triangle and the chevron
  window.redraw();
  test::settle();
  EXPECT_EQ(test::probe(&window, 13 + 4, (41 - 8) / 2 + 6), kVendorMark);
  window.hide();
}

TEST_F(Widgets, ASelectShowsAnAmpersandLiterally) {
  Fl_Double_Window window(300, 40);
  auto* select = new DsSelect(0, 0, 300, inputRowHeight());
  select->setOptions({"Tom & Jerry"});
  select->value(0);
  window.end();
  EXPECT_STREQ(select->menu()[0].label(), "Tom && Jerry");  // the menu's escape for a literal "&"
  EXPECT_EQ(select->options()[0], "Tom & Jerry");             // the field draws the text as given
  select->value(5);                                            // outside the list: only the chevron
  EXPECT_EQ(select->value(), 0);
}

TEST_F(Widgets, ACheckBoxSizesItselfFromItsText) {
  Fl_Double_Window window(300, 200);
  auto* one = new DsCheck(0, 0, 300, "One line", "");
  auto* empty = new DsCheck(0, 40, 300, "", "");
  auto* many = new DsCheck(0, 80, 120, "A label long enough to wrap", "and a description");
  window.end();
  EXPECT_EQ(one->h(), 28);
  EXPECT_EQ(empty->h(), 24);
  EXPECT_GT(many->h(), 48);
}

TEST_F(Widgets, ADisclosureWrapsALabelTooLongForItsWidth) {
  Fl_Double_Window window(300, 200);
  auto* one = new DsDisclosure(0, 0, 300, "Load blocks");
  auto* two = new DsDisclosure(0, 60, 200, "Load blocks and matrix settings \xC2\xB7 by card grade");
  window.end();
  EXPECT_EQ(one->h(), 33);
  EXPECT_EQ(two->h(), 33 + 20) << "a second line, not an ellipsis";
}

// The card picker's menu marks the selected card with a radio mark; each mark is a whole ring,
// as wide as it is high, in the ring's colour on every side.
TEST_F(Widgets, APopUpMenusRadioMarksAreWholeRings) {
  applyToolkitLook();
  Fl_Double_Window window(400, 200);
  auto* button = new Fl_Menu_Button(0, 0, 1, 1);
  button->color(toColor(kPanelGround));
  button->textcolor(toColor(kPrimaryText));
  button->textfont(faceFont(Face::MonoRegular));
  button->textsize(14);
  button->hide();
  window.end();
  test::showAndSettle(&window);
  const Fl_Menu_Item items[] = {{"GeForce RTX 4090", 0, nullptr, nullptr, FL_MENU_RADIO | FL_MENU_VALUE, 0, 0, 0, 0},
                                {"Radeon RX 7900 XTX", 0, nullptr, nullptr, FL_MENU_RADIO, 0, 0, 0, 0},
                                {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0}};
  struct Box {
    int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  };
  std::vector<Box> rings;
  bool probed = false;
  test::later([&] {
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
      if (w == &window) continue;
      test::settle();
      // The marks sit at the menu's left edge: one ring per run of rows that hold its colour.
      bool inRing = false;
      for (int y = 0; y < w->h(); ++y) {
        bool row = false;
        for (int x = 0; x < 32; ++x) {
          if (test::probe(w, x, y) != kSecondaryText) continue;
          if (!inRing) rings.emplace_back();
          Box& b = rings.back();
          b.left = std::min(b.left, x);
          b.right = std::max(b.right, x);
          b.top = std::min(b.top, y);
          b.bottom = std::max(b.bottom, y);
          row = inRing = true;
        }
        inRing = row;
      }
      probed = true;
      test::sendKey(w, FL_Escape);
      return;
    }
  });
  items->popup(20, 20, nullptr, nullptr, button);
  ASSERT_TRUE(probed);
  ASSERT_EQ(rings.size(), 2u);
  for (const Box& b : rings) {
    EXPECT_GE(b.right - b.left, 8);
    EXPECT_EQ(b.right - b.left, b.bottom - b.top) << "a ring cut on one side is narrower than it is high";
  }
  window.hide();
}

TEST_F(Widgets, AScrollColumnClampsAndTakesTheWheelOnlyWhenItsContentOverflows) {
  Fl_Double_Window window(300, 300);
  auto* column = new ScrollColumn(0, 0, 300, 100);
  auto* content = new Fl_Box(0, 0, 284, 400);
  column->end();
  window.end();
  column->setContentHeight(400);
  test::showAndSettle(&window);

  Fl::e_dy = 1;
  EXPECT_EQ(test::sendEvent(&window, FL_MOUSEWHEEL, 50, 50), 1);
  EXPECT_EQ(column->offset(), 78);
  EXPECT_EQ(content->y(), -78);
  for (int i = 0; i < 10; ++i) {
    Fl::e_dy = 1;
    test::sendEvent(&window, FL_MOUSEWHEEL, 50, 50);
  }
  EXPECT_EQ(column->offset(), 300);  // content height - h
  column->setOffset(-50);
  EXPECT_EQ(column->offset(), 0);

  column->setContentHeight(80);  // fits: the wheel is not taken
  Fl::e_dy = 1;
  EXPECT_EQ(column->handle(FL_MOUSEWHEEL), 0);
  EXPECT_EQ(column->offset(), 0);
  EXPECT_EQ(content->h(), 100);
  window.hide();
}

TEST_F(Widgets, IconsAreRasterisedOncePerColourAndSize) {
  Fl_Double_Window window(100, 100);
  window.end();
  test::showAndSettle(&window);
  window.make_current();
  const size_t before = iconCacheSize();
  drawIcon(Play, 0, 0, 16, kAccent);
  drawIcon(Play, 0, 0, 16, kAccent);
  drawIcon(Play, 0, 0, 16, kSecondaryText);
  drawIcon(Play, 0, 0, 12, kAccent);
  EXPECT_EQ(iconCacheSize(), before + 3);
  drawIcon(99, 0, 0, 16, kAccent);  // outside the set: an empty image
  EXPECT_EQ(iconSvg(99, kAccent).find("<path"), std::string::npos);
  EXPECT_EQ(drawWordmark(0, 0, 14), 124);
  window.hide();
}

TEST_F(Widgets, TheTopBarFollowsTheRunState) {
  Fl_Double_Window window(1280, 56);
  auto* bar = new TopBar(0, 0, 1280, 56);
  bar->end();
  window.end();
  TopBarModel model;
  model.marker = 0;
  model.pickerLabel = "NVIDIA GeForce RTX 4090";
  model.storageLabel = "Results stay here";
  model.storageLocal = true;
  bar->update(model);
  EXPECT_EQ(bar->run->kind, DsButton::Primary);
  EXPECT_TRUE(bar->storage->active());
  EXPECT_FALSE(bar->faultLabel->visible());
  EXPECT_EQ(bar->storage->icon, HardDrive);

  model.locked = true;
  model.runState = RunStopping;
  model.faultLabel = std::string(400, 'x');
  bar->update(model);
  EXPECT_FALSE(bar->storage->active());
  EXPECT_FALSE(bar->run->active());
  EXPECT_FALSE(bar->run->hasIcon);
  EXPECT_TRUE(bar->faultLabel->visible());
  EXPECT_EQ(bar->faultLabel->label.rfind("<b>", 0), 0u);
  EXPECT_NE(bar->faultLabel->label.find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(bar->faultLabel->x() + bar->faultLabel->w() + 12, bar->storage->x());
  EXPECT_LE(bar->picker->x() + bar->picker->w() + 12, bar->faultLabel->x());

  model.pickerLabel = std::string(300, 'N');  // squeezed: never below 0 wide
  model.faultLabel = std::string(1000, 'y');
  bar->resize(0, 0, 500, 56);
  bar->update(model);
  EXPECT_GE(bar->picker->w(), 0);
}

}  // namespace
}  // namespace xk::gui::widgets_test
