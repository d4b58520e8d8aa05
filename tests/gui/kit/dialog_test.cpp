/*
 * Drives modal dialogs from inside their own event loops and checks their answers, layout and
 * selection rules. showDialog and its relatives return only once the dialog is closed, so a test
 * first hands whenShown an action and then makes the blocking call. The action runs when the frame
 * is up, inspects it and must end by dismissing it, or the call would never return. The choice-row
 * test needs no loop: it puts a DialogBody in a plain window and sends it mouse presses.
 */
#include "gui/kit/dialog.h"

#include "gui/kit/form_widgets.h"
#include "tests/gui/gui_test_env.h"

#include <FL/Fl.H>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xk::gui::dialog_test {
namespace {

// A button's place in the list is the answer showDialog gives: Later 0, Close 1, Send 2. The
// caller's counter is written through the pointer when Later is pressed, so it must outlive the
// dialog.
DialogSpec threeButtons(int* pressed) {
  DialogSpec spec;
  spec.title = "Send the results?";
  spec.blocks = messageBlocks("The run is sealed.\n  - first point\n- second point\n\nA last line.");
  DialogButton later;
  later.label = "Later";
  later.alignLeft = true;
  DialogButton close;
  close.label = "Close";
  DialogButton send;
  send.label = "Send";
  send.primary = true;
  spec.buttons = {later, close, send};
  // Set on the copy inside the list; by now a change to the local button would no longer reach the
  // dialog.
  spec.buttons[0].onPress = [pressed] {
    ++*pressed;
    return false;  // keeps the dialog open
  };
  return spec;
}

class Dialogs : public test::GuiFacesTest {};

TEST_F(Dialogs, ShowDialogAnswersThePressedButtonOrMinusOneWhenDismissed) {
  struct Case {
    const char* how;
    std::function<void(DialogFrame*)> act;
    int expected;
  };
  // Shared by all the cases. Only the last one presses Later, so the total at the end must be
  // exactly 1.
  int laterPresses = 0;
  const Case cases[] = {
      {"primary button", [](DialogFrame* f) { f->footer()[2].first->do_callback(); }, 2},
      {"escape key", [](DialogFrame* f) { test::sendKey(f, FL_Escape); }, -1},
      {"close button", [](DialogFrame* f) { f->closeButton()->do_callback(); }, -1},
      {"window manager", [](DialogFrame* f) { f->do_callback(); }, -1},
      {"a refusing onPress, then close",
       [&laterPresses](DialogFrame* f) {
         // Later's onPress returns false, so the frame is still shown and no answer is given yet.
         // Close then ends the dialog with its own index, 1.
         f->footer()[0].first->do_callback();
         EXPECT_TRUE(f->shown());
         f->footer()[1].first->do_callback();
       },
       1},
  };
  for (const Case& c : cases) {
    // Must come before showDialog, which blocks until this action has closed the frame.
    test::whenShown(c.act);
    EXPECT_EQ(showDialog(threeButtons(&laterPresses)), c.expected) << c.how;
  }
  EXPECT_EQ(laterPresses, 1);
}

// Fixes the footer's geometry: 24 px at either side, 12 px between neighbours and 16 px below. In
// a frame 600 px wide, Send would end at x = 576 and Close 12 px before Send begins.
TEST_F(Dialogs, FooterButtonsStandByAlignmentAndTheWindowHoldsThem) {
  int unused = 0;
  test::whenShown([](DialogFrame* f) {
    const auto& footer = f->footer();
    EXPECT_EQ(footer[0].first->x(), 24);                                     // left-aligned
    EXPECT_EQ(footer[2].first->x() + footer[2].first->w(), f->w() - 24);     // the last listed is rightmost
    EXPECT_EQ(footer[1].first->x() + footer[1].first->w() + 12, footer[2].first->x());
    EXPECT_EQ(f->footerHeight(), 81);
    EXPECT_EQ(footer[2].first->y() + footer[2].first->h() + 16, f->h());
    f->do_callback();
  });
  showDialog(threeButtons(&unused));
}

// The confirming button is second in the footer, at index 1; dismissing with Escape counts as a
// refusal.
TEST_F(Dialogs, ConfirmIsFalseUnlessTheConfirmButtonWasPressed) {
  test::whenShown([](DialogFrame* f) { test::sendKey(f, FL_Escape); });
  EXPECT_FALSE(confirmDialog("Stop the check?", "The step in flight finishes first.", "Stop"));
  test::whenShown([](DialogFrame* f) { f->footer()[1].first->do_callback(); });
  EXPECT_TRUE(confirmDialog("Stop the check?", "The step in flight finishes first.", "Stop"));
}

TEST_F(Dialogs, ATallBodyScrollsInAColumnOfThreeFifthsOfTheWorkArea) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "Line " + std::to_string(i) + " of a long recovery report.\n";
  int X = 0, Y = 0, W = 0, H = 0;
  Fl::screen_work_area(X, Y, W, H);
  test::whenShown([H](DialogFrame* f) {
    ScrollColumn* column = nullptr;
    for (int i = 0; i < f->children(); ++i) {
      if (auto* c = dynamic_cast<ScrollColumn*>(f->child(i))) column = c;
    }
    ASSERT_NE(column, nullptr);
    // Integer arithmetic: a work area 1000 px high gives a column of 600. The 60 lines must need
    // more than that, or nothing would scroll.
    EXPECT_EQ(column->h(), H * 3 / 5);
    EXPECT_GT(column->contentHeight(), column->h());
    const DsButton* close = f->footer()[0].first;
    EXPECT_LE(close->y() + close->h(), f->h());  // the footer stays visible
    // The frame's height is the sum of its parts: 57 px on top, 24 px above and below the column,
    // then the footer.
    EXPECT_EQ(f->h(), 57 + 24 + column->h() + 24 + f->footerHeight());
    f->do_callback();
  });
  infoDialog("Recovered runs", text);
}

// With no button to press, dismissal is the only way out, so the answer is -1.
TEST_F(Dialogs, ADialogWithoutButtonsHasNoFooter) {
  DialogSpec spec;
  spec.title = "Note";
  spec.blocks = messageBlocks("One line.");
  test::whenShown([](DialogFrame* f) {
    EXPECT_EQ(f->footerHeight(), 0);
    f->do_callback();
  });
  EXPECT_EQ(showDialog(std::move(spec)), -1);
}

TEST_F(Dialogs, ChoiceRowsSelectOnPressUnlessDisabledSelectedOrRefused) {
  DialogSpec spec;
  spec.title = "Where results go";
  spec.blocks = {{DialogBlock::Choice, "Send to <b>server</b>", "results.example", true},
                 {DialogBlock::Choice, "Keep here", ""},
                 {DialogBlock::Choice, "Disabled", "", false, true},
                 {DialogBlock::Choice, "Refused", ""}};
  int asked = 0;
  // Asked only when a press could change the selection, so the count stays at 0 for selected and
  // disabled rows. Answering false for row 3 leaves the earlier choice in place.
  spec.onSelect = [&asked](int index) {
    ++asked;
    return index != 3;
  };
  Fl_Double_Window window(600, 600);
  // The body works on the test's own spec through this pointer, which is why the selected flags
  // can be read from spec after each press. The width 552 is the window's 600 less 24 at each
  // side.
  DialogBody body(24, 24, 552, &spec);
  window.end();
  // The height is known only after layout has placed the blocks, so the body is resized to the
  // value it returns before the window is shown.
  body.size(552, body.layout(false));
  test::showAndSettle(&window);
  // A band holds a row's top and its height; 5 px below the top lands inside the row.
  const auto press = [&](size_t row) { test::sendEvent(&window, FL_PUSH, 100, body.band(row).first + 5); };
  EXPECT_EQ(body.band(1).first, body.band(0).first + body.band(0).second + 8);  // choice rows 8 px apart
  press(0);  // already selected
  EXPECT_EQ(asked, 0);
  press(2);  // disabled
  EXPECT_EQ(asked, 0);
  press(3);  // refused by onSelect
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(spec.blocks[0].selected);
  // Choosing row 1 also clears row 0, so one choice stays selected at a time.
  press(1);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(spec.blocks[0].selected);
  EXPECT_TRUE(spec.blocks[1].selected);
  window.hide();
}

}  // namespace
}  // namespace xk::gui::dialog_test
