// The kit in the languages whose texts the six faces do not hold (Arabic, Chinese): as the program
// runs them, on the built-in fonts. Right-to-left lines are laid out right to left with their
// Latin runs reading forward, wide characters come from the CJK fallback font, and the top bar and
// a dialog's footer keep every button whole at the narrowest window.
#include "core/resource_files.h"
#include "core/texts.h"
#include "gui/dialogs/update_dialog.h"
#include "gui/kit/bars.h"
#include "gui/kit/ds_button.h"
#include "gui/kit/text_draw.h"
#include "gui/views/hand_off_card.h"
#include "gui/views/ready_view.h"
#include "gui/views/result_view.h"
#include "hal/telemetry/host_info.h"
#include "report/pdf/bidi_text.h"
#include "tests/gui/gui_test_env.h"
#include "tests/gui/model_fixtures.h"
#include "tests/gui/views/fixture_card.h"
#include "tests/support/scratch_dir.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xft/Xft.h>
// Xlib's macro of that name would shadow the check status the fixtures below use.
#undef Status

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// The toolkit's current Xft font (declared by its headers only for its own build).
extern void* fl_xftfont;

namespace xk::gui::languages_test {
namespace {

class LanguagesWithoutFaces : public test::GuiTest {};

// Draws whatever it is given on the window's ground.
class Drawn : public Fl_Widget {
 public:
  Drawn(int x, int y, int w, int h, std::function<void(int, int)> paint)
      : Fl_Widget(x, y, w, h), m_paint(std::move(paint)) {}
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    m_paint(x(), y());
  }

 private:
  std::function<void(int, int)> m_paint;
};

// The pixels of a band of the window, one 0xRRGGBB value each, row by row.
std::vector<int32_t> band(Fl_Window* window, int x, int y, int w, int h) {
  std::vector<uchar> pixels(static_cast<size_t>(w) * h * 3);
  window->make_current();
  fl_read_image(pixels.data(), x, y, w, h);
  std::vector<int32_t> out;
  for (size_t i = 0; i < pixels.size(); i += 3) out.push_back((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
  return out;
}

bool inked(const std::vector<int32_t>& pixels) {
  for (int32_t p : pixels) {
    if (p != kWindowGround) return true;
  }
  return false;
}

bool hasGlyph(Fl_Font font, uint32_t code_point) {
  fl_font(font, 14);
  auto* xft = static_cast<XftFont*>(fl_xftfont);
  return xft != nullptr && XftCharExists(fl_display, xft, code_point) == FcTrue;
}

TEST_F(LanguagesWithoutFaces, ALatinRunInsideArabicReadsForwardAtTheLeftOfTheLine) {
  const std::string arabic = "\xD8\xB0\xD8\xA7\xD9\x83\xD8\xB1\xD8\xA9";  // "memory", then a Latin word
  const std::string latin = "GDDR6X";
  Fl_Double_Window window(600, 120, "rtl");
  window.color(toColor(kWindowGround));
  new Drawn(0, 0, 600, 60, [&](int x, int y) { drawText(arabic + " " + latin, x + 10, y + 40, Face::MonoRegular, 14, kBodyText); });
  new Drawn(0, 60, 600, 60, [&](int x, int y) { drawText(latin, x + 10, y + 40, Face::MonoRegular, 14, kBodyText); });
  window.end();
  test::showAndSettle(&window);
  const int w = textWidth(latin, Face::MonoRegular, 14);
  // Read right to left, the Arabic word comes first, so it ends the line on the right and the
  // Latin word starts it on the left, reading forward: the same pixels as the word drawn alone.
  EXPECT_EQ(band(&window, 10, 20, w, 26), band(&window, 10, 80, w, 26));
  EXPECT_TRUE(inked(band(&window, 10 + w + 4, 20, textWidth(arabic, Face::MonoRegular, 14), 26)));
  // The Arabic letters are drawn as the joined forms the shaping gives, which the face holds.
  for (uint32_t cp : decodeUtf8(visualOrder(arabic))) EXPECT_TRUE(hasGlyph(faceFont(Face::MonoRegular), cp)) << cp;
  window.hide();
}

TEST_F(LanguagesWithoutFaces, WideCharactersAreDrawnFromTheCjkFallbackFont) {
  const std::string chinese = "\xE6\xB5\x8B\xE8\xAF\x95 GPU";  // "test", then a Latin word
  ASSERT_GE(cjkFallbackFont(), 0) << "the CJK fallback font is missing from the resources";
  EXPECT_FALSE(hasGlyph(faceFont(Face::MonoMedium), 0x6D4B));  // the face alone would draw a box
  EXPECT_TRUE(hasGlyph(cjkFallbackFont(), 0x6D4B));
  EXPECT_TRUE(hasGlyph(cjkFallbackFont(), 0x8BD5));

  Fl_Double_Window window(400, 120, "cjk");
  window.color(toColor(kWindowGround));
  new Drawn(0, 0, 400, 60, [&](int x, int y) { drawText(chinese, x + 10, y + 40, Face::MonoMedium, 14, kBodyText); });
  new Drawn(0, 60, 400, 60, [&](int x, int y) {
    fl_font(cjkFallbackFont(), 14);
    fl_color(toColor(kBodyText));
    fl_draw(chinese.data(), 6, x + 10, y + 40);
  });
  window.end();
  test::showAndSettle(&window);
  fl_font(cjkFallbackFont(), 14);
  const int wide = static_cast<int>(fl_width(chinese.data(), 6));
  EXPECT_EQ(band(&window, 10, 20, wide, 26), band(&window, 10, 80, wide, 26));
  EXPECT_TRUE(inked(band(&window, 10 + wide, 20, textWidth(" GPU", Face::MonoMedium, 14), 26)));
  EXPECT_EQ(textWidth(chinese, Face::MonoMedium, 14), wide + textWidth(" GPU", Face::MonoMedium, 14));
  window.hide();
}

// The shipped language files the kit is checked in.
std::vector<std::string> languagesWithoutFaces() {
  std::vector<std::string> out;
  for (const char* code : {"ar", "zh"}) {
    if (!readWholeFile(test::builtResources() + "/i18n/" + code + ".json").empty()) out.emplace_back(code);
  }
  return out;
}

TEST_F(LanguagesWithoutFaces, TheTopBarKeepsEveryButtonWholeAtTheNarrowestWindow) {
  for (const std::string& code : languagesWithoutFaces()) {
    loadLanguage(code);
    ASSERT_EQ(currentLanguage(), code);
    Fl_Double_Window window(1120, 56);
    auto* bar = new TopBar(0, 0, 1120, 56);
    bar->end();
    window.end();
    TopBarModel model;
    model.marker = 0;
    model.pickerLabel = "NVIDIA GeForce RTX 4090";
    model.pickerDetail = "24 GB GDDR6X";
    for (const bool local : {true, false}) {
      char sent[256];
      std::snprintf(sent, sizeof sent, tr("gui.top.results_sent"), "results.quenvale.org");
      model.storageLabel = local ? tr("gui.top.results_local") : sent;
      model.storageLocal = local;
      for (int state = 0; state < 4; ++state) {
        model.runState = state;
        bar->update(model);
        const std::string where = code + " state " + std::to_string(state) + (local ? " local" : " sent");
        EXPECT_GE(bar->picker->w(), 280) << where;
        EXPECT_LE(bar->picker->x() + bar->picker->w() + 12, bar->storage->x()) << where;
        EXPECT_LE(bar->storage->x() + bar->storage->w(), bar->more->x()) << where;
        EXPECT_LE(bar->more->x() + bar->more->w(), bar->run->x()) << where;
        EXPECT_EQ(bar->run->w(), bar->run->preferredWidth()) << where;
        EXPECT_EQ(bar->storage->w(), bar->storage->preferredWidth()) << where;
        EXPECT_LE(bar->run->x() + bar->run->w(), 1120 - 24) << where;
      }
    }
  }
  loadLanguage("en");
}

TEST_F(LanguagesWithoutFaces, TheUpdateDialogsFooterHoldsItsThreeButtonsSideBySide) {
  for (const std::string& code : languagesWithoutFaces()) {
    loadLanguage(code);
    test::ScratchDir store;
    setenv("XK_DATA_DIR", store.path().c_str(), 1);
    UpdateOffer offer;
    offer.latest = "1.4.0";
    offer.url = "https://downloads.example/quenvale/1.4.0";
    test::whenShown([&code](DialogFrame* f) {
      const auto& footer = f->footer();
      ASSERT_EQ(footer.size(), 3u) << code;
      int right = 24 - 12;
      for (const auto& [button, alignLeft] : footer) {
        EXPECT_GE(button->x(), right + 12) << code << " " << button->label;
        EXPECT_EQ(button->w(), button->preferredWidth()) << code << " " << button->label;
        right = button->x() + button->w();
      }
      EXPECT_LE(right, f->w() - 24) << code;
      f->do_callback();
    });
    showUpdateDialog(offer, "1.3.1");
  }
  loadLanguage("en");
}

// A faulty card whose record was sent: the hand-off card shows its main button and three rows.
ResultSummary faultySent() {
  RunDisplay d;
  d.phase = 2;
  d.tldr.word_key = "tldr.word.fault";
  d.tldr.headline_rest = tr("tldr.head.fault.vram");
  d.steps = {fixtureStep("sm-check", StageKind::detect, Status::Pass, StepMark::Passed),
             fixtureStep("vram", StageKind::health, Status::Fail, StepMark::Failed,
                         {{"vram_tested_bytes_sum", 22.5 * kGiB}, {"vram_size_bytes_total", 24.0 * kGiB}})};
  d.run_file = "/store/runs/quenvale-gui-1765000000000-0.run.cbor";
  d.report_url = "https://results.example/run/5f1c";
  d.upload_state = 4;
  RunFacts f;
  f.profile = Profile::Diagnostic;
  f.stage_kinds = {0, 1, 2, 3, 4};
  f.has_server = true;
  f.pdf_path = "/store/runs/quenvale-gui-1765000000000-0.pdf";
  f.end_time = 1'765'000'000;
  f.seconds = 1834;
  return buildResultSummary(d, f, adaCard());
}

TEST_F(LanguagesWithoutFaces, TheHandOffButtonsOfTheResultViewHoldTheirLabels) {
  for (const std::string& code : languagesWithoutFaces()) {
    loadLanguage(code);
    Fl_Double_Window window(1280, 708, "result view");
    window.color(toColor(kWindowGround));
    auto* view = new ResultView(0, 0, 1280, 708);
    window.end();
    view->setResult(faultySent(), adaCard(), QrMatrix{});
    test::showAndSettle(&window);
    ResultSide* side = view->side();
    ASSERT_TRUE(side->primary->visible()) << code;
    // The main button centres its label and icon: both inside its box.
    const int label = runsWidth(markupRuns(side->primary->label, Face::MonoBold, 0, Face::MonoBold, 0), 14, 0.04);
    EXPECT_LE(label + 26 + 48, side->primary->w()) << code << " " << side->primary->label;
    // A menu row's label starts after its icon and leaves room for at least an ellipsis of its detail.
    for (DsButton* row : {side->copyLink, side->openPdf, side->showQr}) {
      ASSERT_TRUE(row->visible()) << code << " " << row->label;
      EXPECT_LE(38 + textWidth(row->label, Face::MonoRegular, 14) + 24 + textWidth("\xE2\x80\xA6", Face::MonoRegular, 12),
                row->w())
          << code << " " << row->label;
    }
    window.hide();
  }
  loadLanguage("en");
}

// The ready view of a labelled card: each profile's name is drawn and stands clear of its tag, its
// box is as tall as its wrapped text, and the "Clear" link leaves the known-fault notice its room.
TEST_F(LanguagesWithoutFaces, TheReadyViewsProfilesAndLinkHoldTheirTexts) {
  for (const std::string& code : languagesWithoutFaces()) {
    loadLanguage(code);
    Fl_Double_Window window(1280, 708, "ready view");
    window.color(toColor(kWindowGround));
    auto* view = new ReadyView(0, 0, 1280, 708);
    window.end();
    RunLabels labels{"", {"vram_cell"}, ""};
    applyCardSummary(*view,
                     buildCardSummary(fixtureAdaInfo(), HostInfo{}, adaCard(), {Conformance::matches, false},
                                      IdleSample{}, Profile::Diagnostic, labels),
                     adaCard());
    test::showAndSettle(&window);
    int tags = 0;
    for (int i = 0; i < 4; ++i) {
      ProfileOption* option = view->option(i);
      ASSERT_NE(option->choice, nullptr) << code << " " << i;
      const ProfileChoice& choice = *option->choice;
      const int label = textWidth(choice.label, Face::MonoBold, 14);
      const int right = choice.tag.empty() ? option->w() - 16 : option->w() - 16 - (capsWidth(choice.tag) + 16);
      tags += choice.tag.empty() ? 0 : 1;
      EXPECT_LE(40 + label + 8, right) << code << " " << choice.label;
      EXPECT_TRUE(inked(band(&window, option->x() + 40, option->y() + 14, label, 20))) << code << " " << choice.label;
      EXPECT_GE(option->h(), option->measure(option->w())) << code << " " << choice.label;
    }
    EXPECT_EQ(tags, 1) << code << ": the default profile carries its tag";
    const ReadyMain* main = view->main();
    ASSERT_GT(main->linkW, 0) << code;
    // The link sits at the notice's right end and leaves its text at least half the notice.
    EXPECT_GE(main->linkX - (main->x() + 76), (main->w() - 64) / 2) << code << " " << tr("gui.ready.fault_clear");
    window.hide();
  }
  loadLanguage("en");
}

}  // namespace
}  // namespace xk::gui::languages_test
