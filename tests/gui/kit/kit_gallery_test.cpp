// The kit's gallery: every button kind idle, hovered and inactive, the form widgets, the seven text
// styles, icons in two colours, both bars, a scrolling column, a QR code and the six faces, in one
// window fed fixed data.
#include "gui/kit/bars.h"
#include "gui/kit/ds_button.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/icons.h"
#include "gui/kit/text_draw.h"
#include "net/qr_matrix.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/temp_dir.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace xk::gui::kit_gallery_test {
namespace {

// Builds one fixed window of widgets and checks it in three ways: against a stored golden picture,
// by probing single pixels, and by reading its QR code back from a screenshot. buildGallery()
// creates the widget tree and returns the window with borrowed pointers to the few widgets the
// test probes. The golden comparison has to run first, because the hover event sent afterwards
// changes how a button is drawn. The text below is both what the QR code encodes and what the
// decoder must return.
constexpr const char* kQrText = "https://results.example/run/4f2a9c";

// Icons in two colours and a line in each face.
class Specimens : public Fl_Widget {
 public:
  Specimens(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    // Icons of 16 pixels stand 22 apart in two rows, the second 22 lower. That ends at y + 38,
    // clear of the first text line at y + 48.
    for (int32_t icon = 0; icon < kIconCount; ++icon) {
      drawIcon(icon, x() + icon * 22, y(), 16, kSecondaryText);
      drawIcon(icon, x() + icon * 22, y() + 22, 16, kAccent);
    }
    const Face faces[] = {Face::MonoRegular, Face::MonoMedium, Face::MonoBold,
                          Face::SansSemiBold, Face::SansBold, Face::SansExtraBold};
    int top = y() + 48;
    for (Face face : faces) {
      // Each face is centred in its own 22-pixel line by its own metrics, so six lines take 132
      // pixels and end at y + 180, inside the 190 given below.
      drawText("Card under test 0123 RTX", x(), centeredBaseline(top, 22, face, 16), face, 16, kPrimaryText);
      top += 22;
    }
  }
};

// The window owns its widgets, as FLTK groups delete their children. The raw pointers are
// therefore valid as long as the window lives, and must not be deleted.
struct Gallery {
  std::unique_ptr<Fl_Double_Window> window;
  DsButton* idlePrimary = nullptr;
  DsButton* inactivePrimary = nullptr;
  DsInput* erroring = nullptr;
  DsQr* qr = nullptr;
};

Gallery buildGallery() {
  Gallery g;
  g.window = std::make_unique<Fl_Double_Window>(1200, 780, "kit gallery");
  g.window->box(FL_NO_BOX);
  g.window->color(toColor(kWindowGround));
  // An FLTK group becomes the current group when constructed, and later widgets join whichever
  // group is current. The order of the end() and begin() calls below therefore decides each
  // widget's parent.
  auto* ground = new Fl_Group(0, 0, 1200, 780);
  ground->box(FL_FLAT_BOX);
  ground->color(toColor(kWindowGround));

  auto* top = new TopBar(0, 0, 1200, 56);
  top->end();
  TopBarModel model;
  model.marker = 0;
  model.pickerLabel = "NVIDIA GeForce RTX 4090";
  model.pickerDetail = "24 GB";
  model.storageLabel = "Results go to <b>results.example</b>";
  model.faultLabel = "vram_cell";
  top->update(model);
  // Makes the ground the current group again, so the widgets below join it and not the bar.
  ground->begin();

  // An icon of -1 means the button has none, and its hasIcon is then left as it was.
  const struct {
    DsButton::Kind kind;
    const char* label;
    const char* detail;
    int32_t icon;
    int marker;
  } kinds[] = {
      {DsButton::Primary, "Start", "", Play, 3},       {DsButton::Secondary, "New <b>check</b>", "", Restart, 3},
      {DsButton::Toolbar, "Results <b>here</b>", "", HardDrive, 3}, {DsButton::IconOnly, "", "", More, 3},
      {DsButton::MenuRow, "Settings", "Ctrl+,", -1, 3},  {DsButton::Picker, "Radeon RX 7900 XTX", "24 GB", -1, 1},
      {DsButton::Link, "Open the report page", "", -1, 3},
  };
  int y = 72;
  for (const auto& k : kinds) {
    // States are 0 idle, 1 hovered and 2 inactive, in columns at x 24, 274 and 524. Seven rows 49
    // apart start at y 72, so the last ends at 366 + 41 = 407, above the QR code at 430.
    for (int state = 0; state < 3; ++state) {
      auto* b = new DsButton(24 + state * 250, y, 230, 41, k.kind);
      b->label = k.label;
      b->detail = k.detail;
      b->marker = k.marker;
      if (k.icon >= 0) {
        b->icon = k.icon;
        b->hasIcon = true;
      }
      // The flag is set directly, so this look needs no pointer event.
      if (state == 1) b->hover = true;
      if (state == 2) b->deactivate();
      if (k.kind == DsButton::Primary && state == 0) g.idlePrimary = b;
      if (k.kind == DsButton::Primary && state == 2) g.inactivePrimary = b;
    }
    y += 49;
  }

  // Form widgets in the right-hand column.
  auto* ticked = new DsCheck(800, 72, 370, "Run the memory check", "full sweep of every byte");
  ticked->value(1);
  new DsCheck(800, 104, 370, "Keep results on this computer", "");
  auto* focused = new DsCheck(800, 136, 370, "Focused box", "");
  g.erroring = new DsInput(800, 176, 370, inputRowHeight());
  g.erroring->value("25 hours");
  g.erroring->setError(true);
  auto* select = new DsSelect(800, 216, 370, inputRowHeight());
  select->setOptions({"Tom & Jerry", "Diagnostic"});
  select->value(0);
  int ty = 260;
  const char* texts[] = {"caps label", "A hint under a field.", "Must be a whole number.",
                         "Small text with <b>bold</b> words.", "A boxed <b>note</b> for the reader.",
                         "Term", "Body text with <b>bold</b> words."};
  // The style number is also the index into texts, so the two must keep the same order. Each
  // text's own height places the next one, with 8 pixels between them.
  for (int32_t style = 0; style < 7; ++style) {
    auto* t = new DsText(800, ty, 370, style, texts[style], style == DsText::Term ? "its detail" : "");
    ty += t->h() + 8;
  }
  auto* column = new ScrollColumn(800, ty + 8, 370, 60);
  auto* content = new Fl_Group(800, ty + 8, 354, 200);
  content->box(FL_NO_BOX);
  content->color(toColor(kWindowGround));
  // Without a resizable child the group keeps its children's sizes. Otherwise the size() call
  // below would stretch the text along with the group.
  content->resizable(nullptr);
  auto* inside = new DsText(800, ty + 8, 354, DsText::Body,
                            "A scrolling column holds text taller than itself. Its thumb shows where the view "
                            "stands. The wheel moves it by three lines at a time.");
  // The wrapped text's height is known once it is built, so the provisional 200 is replaced here
  // and the column is told the same height below.
  content->size(354, inside->h());
  content->end();
  column->end();
  column->setContentHeight(inside->h());
  g.qr = new DsQr(24, 430, 180, encodeQr(kQrText, 1));

  new Specimens(230, 430, 540, 190);

  auto* journal = new JournalBar(0, 744, 1200, 36);
  journal->setLine("12:34:56", "Card under test: NVIDIA GeForce RTX 4090 | Driver simulated");
  journal->end();
  ground->end();
  g.window->end();
  // Focus is given last, once the whole tree stands.
  Fl::focus(focused);
  return g;
}

class KitGallery : public test::GuiFacesTest {};

TEST_F(KitGallery, MatchesItsGoldenAndItsProbesReadThePalette) {
  Gallery g = buildGallery();
  test::showAndSettle(g.window.get());
  Fl_Window* w = g.window.get();

  EXPECT_EQ(test::goldenDifference(w, "kit_gallery"), 0);

  // A point three pixels in from the top-left corner, where the fill is expected: for the idle
  // button at 24, 72 that is 27, 75.
  const auto inside = [](DsButton* b) { return std::make_pair(b->x() + 3, b->y() + 3); };
  auto [px, py] = inside(g.idlePrimary);
  EXPECT_EQ(test::probe(w, px, py), kAccent);
  test::sendEvent(w, FL_ENTER, px, py);
  test::settle();
  EXPECT_TRUE(g.idlePrimary->hover);
  EXPECT_EQ(test::probe(w, px, py), kHoverFill);

  auto [ix, iy] = inside(g.inactivePrimary);
  // The same event over a deactivated button must neither set its hover flag nor change its faded
  // fill.
  test::sendEvent(w, FL_ENTER, ix, iy);
  test::settle();
  EXPECT_FALSE(g.inactivePrimary->hover);
  EXPECT_EQ(test::probe(w, ix, iy), mixRgb(kAccent, kWindowGround, 0.45));

  // The left edge at half height, where the field's border carries the error colour.
  EXPECT_EQ(test::probe(w, g.erroring->x(), g.erroring->y() + g.erroring->h() / 2), kError);

  // The QR code, cut from the window's image, reads back as its text.
  // A folder of this test's own: tests run side by side and must not read each other's picture.
  const test::TempDir dir;
  const std::string shot = dir.path() + "/gallery.png";
  ASSERT_TRUE(test::windowPng(w, shot));
  char crop[160];
  // ImageMagick's geometry is width x height + x + y. Widget positions count from the window's
  // corner, as the picture's pixels do, so they serve unchanged.
  std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", g.qr->w(), g.qr->h(), g.qr->x(), g.qr->y());
  const std::string cut = shot + ".qr.png";
  // The +repage drops the offset the crop would otherwise keep in the cut picture. The test needs
  // convert and zbarimg on the path.
  ASSERT_EQ(std::system(("convert " + shot + " -crop " + crop + " +repage " + cut).c_str()), 0);
  FILE* pipe = popen(("zbarimg --raw -q " + cut).c_str(), "r");
  // A non-null pipe means the shell started, not that zbarimg ran. A missing decoder shows up as
  // empty output in the last comparison.
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {0};
  // Reads until the decoder closes its output or 255 bytes have come. The count n, not a
  // terminator, sets the string's length, and zbarimg ends the text with a line feed.
  const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), std::string(kQrText) + "\n");
}

}  // namespace
}  // namespace xk::gui::kit_gallery_test
