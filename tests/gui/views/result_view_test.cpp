// The result view fed fixture results: its pictures, the hand-off buttons each state shows, the
// inline QR code of a queued run read back by zbarimg, the QR window, and the report page opened
// once per sent run.
#include "gui/views/result_view.h"

#include "gui/dialogs/qr_dialog.h"
#include "gui/kit/dialog.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/kit.h"
#include "gui/shell/gui_controller.h"
#include "gui/shell/shell_window.h"
#include "records/integrity/integrity.h"
#include "tests/gui/gui_test_env.h"
#include "tests/gui/model_fixtures.h"
#include "tests/gui/views/fixture_card.h"
#include "tests/support/run_files.h"
#include "tests/support/temp_dir.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace xk::gui::result_view_test {
namespace {

// A faulty card whose record was sent.
ResultSummary faultySent() {
  RunDisplay d;
  d.phase = 2;
  d.tldr.word_key = "tldr.word.fault";
  d.tldr.headline_rest = "the video memory returned wrong values under load.";
  d.tldr.lines = {{2, "Memory: 3 addresses read back wrong in the sweep."},
                  {3, "What to do: send the card in with this report."}};
  d.steps = {fixtureStep("sm-check", StageKind::detect, Status::Pass, StepMark::Passed),
             fixtureStep("vram", StageKind::health, Status::Fail, StepMark::Failed,
                  {{"vram_tested_bytes_sum", 22.5 * kGiB}, {"vram_size_bytes_total", 24.0 * kGiB}}),
             fixtureStep("burnin", StageKind::stress, Status::Pass, StepMark::Passed,
                  {{"edge_c_mean", 71.4}, {"edge_c_peak", 78}, {"hotspot_c_mean", 84}, {"hotspot_c_peak", 91},
                   {"memory_c_peak", 88}, {"power_w_mean", 402}, {"power_w_peak", 451},
                   {"power_pct_of_limit_mean", 89}, {"power_limit_w", 450}, {"fan_rpm_peak", 2100}})};
  d.run_file = "/store/runs/quenvale-gui-1765000000000-0.run.cbor";
  d.report_url = "https://results.example/run/5f1c";
  d.upload_state = 4;
  d.conformance_gpu = 0;
  d.conformance = static_cast<int32_t>(Conformance::matches);
  RunFacts f;
  f.profile = Profile::Diagnostic;
  f.stage_kinds = {0, 1, 2, 3, 4};
  f.has_server = true;
  f.pdf_path = "/store/runs/quenvale-gui-1765000000000-0.pdf";
  f.end_time = 1'765'000'000;
  f.seconds = 1834;
  return buildResultSummary(d, f, adaCard());
}

// A run stopped during its load stage, kept on this computer.
ResultSummary stoppedIncomplete() {
  RunDisplay d;
  d.phase = 2;
  d.stopped = true;
  d.tldr.word_key = "tldr.word.incomplete";
  d.tldr.headline_rest = "stopped by the operator before the load stage ended.";
  d.steps = {fixtureStep("sm-check", StageKind::detect, Status::Pass, StepMark::Passed)};
  d.run_file = "/store/runs/quenvale-gui-1765000000000-1.run.cbor";
  RunFacts f;
  f.profile = Profile::Stress;
  f.stage_kinds = {0, 2, 4};
  f.stopped = true;
  f.has_server = true;
  f.pdf_path = "/store/runs/quenvale-gui-1765000000000-1.pdf";
  f.end_time = 1'765'000'000;
  f.seconds = 312;
  return buildResultSummary(d, f, adaCard());
}

std::vector<std::string> shownButtons(ResultSide* side) {
  std::vector<std::string> out;
  for (DsButton* b : {side->primary, side->copyLink, side->openPdf, side->showQr, side->showFolder}) {
    if (b->visible()) out.push_back(b->label);
  }
  return out;
}

std::string decodeCut(Fl_Window* window, int x, int y, int w, int h, const std::string& scale) {
  // Tests run side by side: each picture goes to a folder of its own.
  const test::TempDir dir;
  const std::string shot = dir.path() + "/result.png";
  if (!test::windowPng(window, shot)) return "no picture";
  char crop[160];
  std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", w, h, x, y);
  const std::string cut = shot + ".cut.png";
  const std::string convert = "convert " + shot + " -crop " + crop + " +repage" +
                              (scale.empty() ? "" : " -scale " + scale) + " " + cut;
  if (std::system(convert.c_str()) != 0) return "no cut";
  FILE* pipe = popen(("zbarimg --raw -q " + cut).c_str(), "r");
  std::string read;
  char buffer[4096];
  for (size_t n; pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) read.append(buffer, n);
  if (pipe != nullptr) pclose(pipe);
  return read;
}

class ResultViewTest : public test::GuiFacesTest {
 protected:
  void SetUp() override {
    test::GuiFacesTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The stage row reads in the language's direction: left to right, the first stage at the left
// and each arrow between a stage and the next to its right; right to left, every line starts at
// the right edge and each arrow stands between a stage and the next to its left. Both wrap alike.
TEST(StageRow, ReadsInTheLanguagesDirection) {
  constexpr int X = 32, W = 400, kArrow = 12;
  const std::vector<std::vector<int>> cases = {{100}, {100, 80}, {100, 80, 120}, {60, 60, 60, 60, 60, 60}, {390, 30}};
  EXPECT_STREQ(stageArrow(false), "\xE2\x86\x92");
  EXPECT_STREQ(stageArrow(true), "\xE2\x86\x90");
  for (const std::vector<int>& widths : cases) {
    SCOPED_TRACE(widths.size());
    const std::vector<StagePlace> ltr = placeStages(widths, kArrow, X, W, false);
    const std::vector<StagePlace> rtl = placeStages(widths, kArrow, X, W, true);
    ASSERT_EQ(ltr.size(), widths.size());
    ASSERT_EQ(rtl.size(), widths.size());
    for (size_t i = 0; i < widths.size(); ++i) {
      EXPECT_EQ(ltr[i].row, rtl[i].row) << i;
      const bool opensRow = i == 0 || ltr[i].row != ltr[i - 1].row;
      EXPECT_EQ(ltr[i].arrowX < 0, i == 0);
      EXPECT_EQ(rtl[i].arrowX < 0, i == 0);
      if (i == 0) {
        EXPECT_EQ(ltr[i].x, X);
        EXPECT_EQ(rtl[i].x + widths[i], X + W);
        continue;
      }
      if (opensRow) {
        EXPECT_EQ(ltr[i].arrowX, X) << "a wrapped line starts with its arrow";
        EXPECT_EQ(rtl[i].arrowX + kArrow, X + W);
      } else {
        EXPECT_GT(ltr[i].arrowX, ltr[i - 1].x + widths[i - 1]);
        EXPECT_LT(rtl[i].arrowX + kArrow, rtl[i - 1].x);
      }
      EXPECT_GT(ltr[i].x, ltr[i].arrowX + kArrow);
      EXPECT_LT(rtl[i].x + widths[i], rtl[i].arrowX);
      EXPECT_LE(ltr[i].x + widths[i], X + W) << "a line holds what fits";
      EXPECT_GE(rtl[i].x, X);
    }
  }
  EXPECT_EQ(placeStages({100, 80, 120}, kArrow, X, W, false)[2].row, 1) << "the third stage wraps";
}

TEST_F(ResultViewTest, AFaultySentRunAndAStoppedRunMatchTheirGoldensWithTheirButtons) {
  Fl_Double_Window window(1280, 708, "result view");
  window.color(toColor(kWindowGround));
  auto* view = new ResultView(0, 0, 1280, 708);
  window.end();
  view->setResult(faultySent(), adaCard(), QrMatrix{});
  test::showAndSettle(&window);
  EXPECT_EQ(test::goldenDifference(&window, "result_view_faulty"), 0);
  EXPECT_EQ(shownButtons(view->side()), (std::vector<std::string>{"Open the report page", "Copy link",
                                                                   "Open the PDF sheet", "QR for a phone"}));
  EXPECT_EQ(view->side()->copyLink->detail, "results.example/run/5f1c");
  // The cross and the outcome word in the error colour: probe along the band of the word.
  const int band = 76 + 20;
  int red = 0;
  for (int x = 32; x < 32 + 30; ++x) red += test::probe(&window, x, band) == kError;
  EXPECT_GT(red, 0) << "the cross";
  red = 0;
  for (int x = 32 + 46; x < 500; ++x) red += test::probe(&window, x, band) == kError;
  EXPECT_GT(red, 0) << "the outcome word";

  view->setResult(stoppedIncomplete(), adaCard(), QrMatrix{});
  test::settle();
  EXPECT_EQ(test::goldenDifference(&window, "result_view_stopped"), 0);
  EXPECT_EQ(shownButtons(view->side()), (std::vector<std::string>{"Open the PDF sheet", "Show in folder"}));
  EXPECT_EQ(view->side()->showFolder->detail, "quenvale-gui-1765000000000-1.run.cbor");
}

// "All steps" is a link: a press on it calls its action and the pointer over it is the hand; a press
// beside it, or before the first result, does nothing.
TEST_F(ResultViewTest, AllStepsIsALinkThatCallsItsAction) {
  Fl_Double_Window window(1280, 708, "result view");
  auto* view = new ResultView(0, 0, 1280, 708);
  window.end();
  int pressed = 0;
  view->main()->onAllSteps = [&pressed] { ++pressed; };
  test::showAndSettle(&window);
  EXPECT_EQ(view->main()->allStepsBox().w, 0);
  test::sendEvent(&window, FL_PUSH, 800, 560);
  EXPECT_EQ(pressed, 0);
  view->setResult(faultySent(), adaCard(), QrMatrix{});
  test::showAndSettle(&window);
  const ResultMain::LinkBox box = view->main()->allStepsBox();
  ASSERT_GT(box.w, 0);
  EXPECT_EQ(box.x + box.w, 32 + 800) << "right-aligned to the column's text edge";
  test::sendEvent(&window, FL_PUSH, box.x - 10, box.y + box.h / 2);
  test::sendEvent(&window, FL_RELEASE, box.x - 10, box.y + box.h / 2);
  EXPECT_EQ(pressed, 0);
  test::sendEvent(&window, FL_MOVE, box.x + box.w / 2, box.y + box.h / 2);
  test::sendEvent(&window, FL_PUSH, box.x + box.w / 2, box.y + box.h / 2);
  test::sendEvent(&window, FL_RELEASE, box.x + box.w / 2, box.y + box.h / 2);
  EXPECT_EQ(pressed, 1);
}

TEST_F(ResultViewTest, AQueuedRunShowsItsOfflineCodeWhichReadsBackAsItsLink) {
  test::TempDir dir;
  std::ifstream in(std::string(XK_SOURCE_DIR) + "/tests/judge/fixtures/bandwidth_injected.json");
  nlohmann::json document = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  sealRunDocument(document, false);
  std::filesystem::create_directories(dir.path() + "/runs");
  const std::string runFile = test::writeCborFile(dir.path() + "/runs", "queued.run.cbor", document);

  Fl_Double_Window window(1280, 708, "result view");
  window.color(toColor(kWindowGround));
  GuiController c;
  c.resultView = new ResultView(0, 0, 1280, 708);
  window.end();
  c.serverUrl = "https://results.example";
  c.cardSpec = adaCard();
  c.runState.display.phase = 2;
  c.runState.display.run_file = runFile;
  c.runState.display.upload_state = 2;  // waiting in the outbox
  refreshResultView(c);
  ASSERT_EQ(c.resultModel.handoff, HandoffState::Queued);
  ASSERT_FALSE(c.offlineLink.empty());
  EXPECT_NE(c.offlineLink.find("/S/"), std::string::npos) << c.offlineLink;
  test::showAndSettle(&window);
  ResultSide* side = c.resultView->side();
  EXPECT_EQ(shownButtons(side), (std::vector<std::string>{"QR for a phone", "Show in folder"}));
  ASSERT_GT(side->qr.size, 0);
  const int module = std::max(1, 128 / side->qr.size);
  const int sideLength = side->qr.size * module;
  // The code stands under the last button, 12 px down, at the card's left edge.
  const int top = side->showFolder->y() + side->showFolder->h() + 4 + 12;
  EXPECT_EQ(decodeCut(&window, side->x() + 24, top, sideLength, sideLength, "300%"), c.offlineLink + "\n");
}

TEST_F(ResultViewTest, TheQrWindowWrapsALongLinkAndALinkTooLongOpensNone) {
  const std::string link = "https://results.example/run/" + std::string(2000 - 28, 'a');
  DialogFrame* frame = openQrDialog("QR for a phone", link);
  ASSERT_NE(frame, nullptr);
  DsText* text = nullptr;
  DsQr* code = nullptr;
  for (int i = 0; i < frame->children(); ++i) {
    if (auto* t = dynamic_cast<DsText*>(frame->child(i))) text = t;
    if (auto* q = dynamic_cast<DsQr*>(frame->child(i))) code = q;
  }
  ASSERT_NE(text, nullptr);
  ASSERT_NE(code, nullptr);
  const std::string wrapped = text->text();
  size_t lines = 1;
  for (char ch : wrapped) lines += ch == '\n';
  EXPECT_GT(lines, 5u);
  std::string joined;
  for (char ch : wrapped) {
    if (ch != '\n') joined += ch;
  }
  EXPECT_EQ(joined, link);
  EXPECT_GE(frame->h(), text->y() + text->h()) << "the window grows to hold the text";
  frame->centerAndShow();
  test::settle();
  EXPECT_EQ(decodeCut(frame, code->x(), code->y(), code->w(), code->h(), "300%"), link + "\n");
  frame->hide();
  delete frame;

  EXPECT_EQ(openQrDialog("QR for a phone", std::string(8000, 'a')), nullptr);
}

TEST_F(ResultViewTest, ASentRunsReportPageOpensOnceHoweverOftenTheTickRefreshes) {
  test::FakeOpener opener;
  Fl_Double_Window window(1280, 708, "result view");
  GuiController c;
  c.resultView = new ResultView(0, 0, 1280, 708);
  window.end();
  c.serverUrl = "https://results.example";
  RunDisplay& d = c.runState.display;
  d.phase = 2;
  d.run_file = "/nowhere/a.run.cbor";
  d.upload_state = 4;
  d.report_url = "https://results.example/run/aaa";
  for (int tick = 0; tick < 30; ++tick) refreshResultView(c);
  c.resultBuilt = false;  // the same result rebuilt: nothing opens again
  refreshResultView(c);
  d.report_url = "https://results.example/run/bbb";
  c.resultBuilt = false;  // the next run
  refreshResultView(c);
  // Each page opens in a process of its own, and the two may log in either order.
  std::vector<std::string> opened = opener.calls(2);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://results.example/run/aaa", "https://results.example/run/bbb"}));
}

TEST_F(ResultViewTest, TwoQrPressesLeaveOneQrWindow) {
  GuiController c;
  c.resultModel.handoff = HandoffState::Sent;
  c.resultModel.report_url = "https://results.example/run/aaa";
  onShowQr(nullptr, &c);
  test::settle();
  DialogFrame* first = c.qrDialog;
  ASSERT_NE(first, nullptr);
  onShowQr(nullptr, &c);
  test::settle();
  Fl::do_widget_deletion();
  int shown = 0;
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (dynamic_cast<DialogFrame*>(w) != nullptr && w->shown()) ++shown;
  }
  EXPECT_EQ(shown, 1);
  ASSERT_NE(c.qrDialog, nullptr);
  EXPECT_STREQ(c.qrDialog->label(), "QR for a phone");

  c.resultModel.handoff = HandoffState::Queued;  // no offline link: nothing opens, the window stays
  onShowQr(nullptr, &c);
  EXPECT_NE(c.qrDialog, nullptr);
}

}  // namespace
}  // namespace xk::gui::result_view_test
