#include "gui/views/result_view.h"

#include "core/texts.h"
#include "gui/engine/gui_upload.h"
#include "gui/kit/kit.h"
#include "gui/kit/openers.h"
#include "gui/kit/text_draw.h"
#include "gui/model/phase_texts.h"
#include "gui/views/running_view.h"
#include "report/partial_run_summary.h"
#include "report/tldr_format.h"

#include <FL/Fl.H>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace xk::gui {
namespace {

int32_t toneColour(int32_t tone) {
  switch (tone) {
    case 4: return kError;
    case 5: return 0x8EA2B8;
    case 6: return kSecondaryText;
    default: return kBrightText;
  }
}

void onOpenPage(Fl_Widget*, void* data) {
  const ResultModel& m = static_cast<ResultView*>(data)->model();
  if (!m.reportUrl.empty()) {
    openUrl(m.reportUrl);
  } else if (!m.pdfPath.empty()) {
    openPath(m.pdfPath, false);
  }
}
void onOpenPdf(Fl_Widget*, void* data) { openPath(static_cast<ResultView*>(data)->model().pdfPath, false); }
void onShowFolder(Fl_Widget*, void* data) { openPath(static_cast<ResultView*>(data)->model().runFile, true); }
void onCopyLink(Fl_Widget*, void* data) {
  const std::string& link = static_cast<ResultView*>(data)->model().reportUrl;
  Fl::copy(link.c_str(), static_cast<int>(link.size()), 1);
}

DsButton* handButton(int kind, const char* key, void (*callback)(Fl_Widget*, void*), void* data) {
  auto* button = new DsButton(0, 0, 10, 10, static_cast<DsButton::Kind>(kind));
  button->label = tr(key);
  button->callback(callback, data);
  return button;
}

}  // namespace

std::string handOffText(const RunDisplay& d, bool localOnly, bool cliNoUpload, bool hasServer) {
  if (d.run_file.empty()) return tr("gui.hand.not_written");
  if (d.stopped) return tr("gui.hand.stopped");
  if (localOnly) return tr(cliNoUpload ? "gui.hand.kept_flag" : "gui.hand.kept_setting");
  if (!hasServer) return tr("gui.hand.nowhere");
  switch (static_cast<UploadState>(d.upload_state)) {
    case UploadState::Sent: return tr("gui.hand.sent");
    case UploadState::Rejected: return tr("gui.hand.refused");
    case UploadState::Waiting: return tr("gui.hand.queued");
    default: return tr("gui.hand.not_queued");
  }
}

ResultView::ResultView(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  openPage = handButton(DsButton::Primary, "gui.hand.open_page", onOpenPage, this);
  openPdf = handButton(DsButton::Secondary, "gui.hand.open_pdf", onOpenPdf, this);
  showFolder = handButton(DsButton::Secondary, "gui.hand.show_folder", onShowFolder, this);
  copyLink = handButton(DsButton::Secondary, "gui.hand.copy_link", onCopyLink, this);
  end();
  resizable(nullptr);
  place();
}

void ResultView::setPolicy(bool localOnly, bool cliNoUpload, bool hasServer) {
  m_localOnly = localOnly;
  m_cliNoUpload = cliNoUpload;
  m_hasServer = hasServer;
}

void ResultView::refresh(const RunDisplay& d, double seconds) {
  if (m_builtRun == d.run_number && m_builtFor == d.run_file && !m_model.headline.empty()) return;
  m_builtRun = d.run_number;
  m_builtFor = d.run_file;
  ResultModel m;
  char kicker[256];
  std::snprintf(kicker, sizeof kicker, "%s  \xC2\xB7  ", tr("gui.result.kick"));
  m.kicker = kicker;
  char took[96];
  std::snprintf(took, sizeof took, tr("gui.result.took"), minutesSeconds(seconds).c_str());
  m.kicker += took;
  if (!d.tldr.word_key.empty() && !d.tldr.headline.empty()) {
    m.headline = d.tldr.headline;
    const std::string colour = d.tldr.word_key;
    m.headlineTone = colour == "tldr.word.fault" ? 4 : colour == "tldr.word.incomplete" ? 5
                     : colour == "tldr.word.not_tested"                               ? 6
                                                                                       : 7;
  } else {
    m.headline = tr("cli.outcome.none");
  }
  for (const TldrLine& line : d.tldr.lines) m.lines.push_back(line.text);
  m.steps = d.steps;
  m.handOff = handOffText(d, m_localOnly, m_cliNoUpload, m_hasServer);
  m.runFile = d.run_file;
  if (!d.run_file.empty()) {
    const std::string pdf = pdfPathFor(d.run_file);
    std::error_code ec;
    if (std::filesystem::exists(pdf, ec)) m.pdfPath = pdf;
  }
  m.reportUrl = d.report_url;
  m_model = std::move(m);
  const auto enable = [](DsButton* button, bool on) { on ? button->show() : button->hide(); };
  enable(openPage, !m_model.reportUrl.empty() || !m_model.pdfPath.empty());
  openPage->label = tr(m_model.reportUrl.empty() ? "gui.hand.open_pdf" : "gui.hand.open_page");
  enable(openPdf, !m_model.reportUrl.empty() && !m_model.pdfPath.empty());
  enable(showFolder, !m_model.runFile.empty());
  enable(copyLink, !m_model.reportUrl.empty());
  place();
  redraw();
}

void ResultView::place() {
  const int width = std::min(w() - 64, 880);
  int top = y() + 32 + 18 + 8;
  top += wrapRuns({{m_model.headline, Face::SansBold, kBrightText}}, x() + 32, top, width, 28, scaled(28, 1.1), false);
  for (const std::string& line : m_model.lines) {
    top += 8 + wrapRuns({{line, Face::MonoRegular, kPrimaryText}}, x() + 32, top + 8, width, 14, 23, false);
  }
  top += 24 + static_cast<int>(m_model.steps.size()) * 22 + 24;
  top += wrapRuns(markupRuns(m_model.handOff, Face::MonoRegular, kPrimaryText, Face::MonoBold, kBrightText), x() + 32,
                  top, width, 12, 20, false) + 16;
  m_buttonsTop = top;
  int left = x() + 32;
  const int height = scaled(14, 1.65) + 18;
  for (DsButton* button : {openPage, openPdf, showFolder, copyLink}) {
    if (!button->visible()) continue;
    const int bw = button->preferredWidth();
    button->resize(left, top, bw, height);
    left += bw + 12;
  }
}

void ResultView::resize(int x, int y, int w, int h) {
  Fl_Widget::resize(x, y, w, h);
  place();
}

void ResultView::draw() {
  const int X = x(), Y = y();
  const int width = std::min(w() - 64, 880);
  fillRect(X, Y, w(), h(), kWindowGround);
  drawCaps(m_model.kicker, X + 32, centeredBaseline(Y + 32, 18, Face::MonoMedium, 11), kMutedText);
  int top = Y + 32 + 18 + 8;
  top += wrapRuns({{m_model.headline, Face::SansBold, toneColour(m_model.headlineTone)}}, X + 32, top, width, 28,
                  scaled(28, 1.1), true);
  for (const std::string& line : m_model.lines) {
    top += 8 + wrapRuns({{line, Face::MonoRegular, kPrimaryText}}, X + 32, top + 8, width, 14, 23, true);
  }
  top += 24;
  for (const StepRecord& step : m_model.steps) {
    const int baseline = centeredBaseline(top, 22, Face::MonoRegular, 12);
    drawText(upperStep(step.name), X + 32, baseline, Face::MonoRegular, 12, kPrimaryText);
    const std::string tag = step.status == Status::Pass ? std::string("[PASS]") : statusTag(step.status);
    drawText(tag, X + 260, baseline, Face::MonoBold, 12, stepMarkColour(step.mark));
    top += 22;
  }
  top += 24;
  wrapRuns(markupRuns(m_model.handOff, Face::MonoRegular, kPrimaryText, Face::MonoBold, kBrightText), X + 32, top,
           width, 12, 20, true);
  if (!m_model.runFile.empty()) {
    drawText(m_model.runFile, X + 32, centeredBaseline(m_buttonsTop + 44, 20, Face::MonoRegular, 12),
             Face::MonoRegular, 12, kMutedText);
  }
  draw_children();
}

}  // namespace xk::gui
