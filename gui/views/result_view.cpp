/*
 * Lays out and paints a finished check, with its results in a scrolling column and the hand-off
 * card beside it. refreshResultView turns the controller's run data into a ResultSummary and, for
 * a queued hand-off, a QR code, and setResult stores these in the view and lays it out again. One
 * routine both measures and paints the left column, walking the same offsets each time, so any
 * change of spacing has to serve both passes. Each pass also records the link's box, which the
 * mouse handler tests. The child widgets are given pointers into the view's own summary and spec
 * rather than copies.
 */
#include "gui/views/result_view.h"

#include "core/texts.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/kit.h"
#include "gui/kit/openers.h"
#include "gui/kit/text_draw.h"
#include "gui/shell/gui_controller.h"
#include "net/qr_submission.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace xk::gui {
namespace {


int32_t outcomeColour(OutcomeColour colour) {
  switch (colour) {
    case OutcomeColour::Red: return kError;
    case OutcomeColour::BlueGrey: return 0x8EA2B8;
    case OutcomeColour::Grey: return kSecondaryText;
    default: return kBrightText;
  }
}

}  // namespace

// A default-constructed glyph means none, and nothing is drawn. The stroke is inset by half its
// width so that it stays inside the square: size 30 gives a stroke of 3, an inset of 1 and a ring
// 28 across.
void drawOutcomeGlyph(OutcomeGlyph glyph, int x, int y, int size, int32_t colour) {
  if (glyph == OutcomeGlyph{}) return;
  const int lw = std::max(2, size / 8);
  const int g = lw / 2;
  fl_color(toColor(colour));
  // The line style follows the colour because FLTK on Windows needs that order; it is global
  // drawing state, so it is put back to plain at the end.
  fl_line_style(FL_SOLID | FL_CAP_ROUND, lw);
  const int d = size - 2 * g;
  if (glyph == OutcomeGlyph::Cross) {
    fl_line(x + g, y + g, x + size - g, y + size - g);
    fl_line(x + size - g, y + g, x + g, y + size - g);
  } else {
    fl_arc(x + g, y + g, d, d, 0, 360);
    if (glyph == OutcomeGlyph::HalfDisc) {
      // FLTK counts angles counter-clockwise from three o'clock, so 90 to 270 fills the left half
      // of the ring.
      fl_pie(x + g, y + g, d, d, 90, 270);
    } else {
      // The remaining glyphs get a slash from upper right to lower left, pulled in by a further
      // stroke width to keep it within the ring.
      fl_line(x + size - g - lw, y + lw + g, x + lw + g, y + size - g - lw);
    }
  }
  fl_line_style(FL_SOLID);
}

// The height is added up identically whether or not it draws, and does not depend on x or top, so
// a caller can measure at 0, 0 first. A tile without a value shows one "not read" text instead of
// the number and sub line.
int drawMetricTile(const MetricTile& tile, int x, int top, int width, bool draw) {
  int b = top + 12 + wrapCaps(tile.label, x + 16, top + 12, width - 32, kMutedText, draw) + 4;
  if (tile.has_value) {
    if (draw) {
      const int baseline = centeredBaseline(b, 38, Face::SansBold, 23);
      const int advance = drawText(tile.value, x + 16, baseline, Face::SansBold, 23, kVendorMark, -0.02);
      drawText(" " + tile.unit, x + 16 + advance, baseline, Face::MonoRegular, 12, kSecondaryText);
    }
    b += 38;
    if (!tile.sub.empty()) {
      b += 4 + wrapRuns({{tile.sub, Face::MonoRegular, kSecondaryText}}, x + 16, b + 4, width - 32, 12, 18, draw);
    }
  } else {
    b += wrapRuns({{tr("gui.result.not_read"), Face::MonoRegular, kMutedText}}, x + 16, b, width - 32, 12, 18, draw);
  }
  return b - top + 12;
}

// The last tile takes about one and a half shares plus the rounding remainder. With n 4 and w 696,
// 691 px remain after the five lines; each of the first three gets 153 and the last 232, so the
// strip is filled exactly. A single tile takes all the room, and n of 0 or less gives an empty
// list.
std::vector<int> tileWidths(int n, int w) {
  std::vector<int> widths;
  if (n <= 0) return widths;
  const int room = w - n - 1;
  const int each = static_cast<int>(std::trunc(room / (n + 0.5)));
  for (int i = 0; i + 1 < n; ++i) widths.push_back(each);
  widths.push_back(room - each * (n - 1));
  return widths;
}

// Here e is the right end of the stage placed last. A following arrow stands 24 px after it and
// its stage 16 px after the arrow, which is where the 40 in the fit test comes from.
std::vector<StagePlace> placeStages(const std::vector<int>& items, int arrowWidth, int X, int W, bool rightToLeft) {
  std::vector<StagePlace> places;
  int row = 0, e = X;
  for (size_t i = 0; i < items.size(); ++i) {
    StagePlace place;
    place.x = X;
    if (i > 0) {
      int ax = e + 24;
      if (e + 40 + arrowWidth + items[i] > X + W) {
        ++row;
        // On a wrap the arrow moves down with its stage and opens the new line. A stage too wide
        // for a whole line is still placed there, uncut.
        ax = X;
      }
      place.arrowX = ax;
      place.x = ax + arrowWidth + 16;
    }
    place.row = row;
    e = place.x + items[i];
    places.push_back(place);
  }
  if (rightToLeft) {
    for (size_t i = 0; i < places.size(); ++i) {
      // Mirrors about the middle of the strip, taking off the item's own width because x is its
      // left edge. With X 32 and W 600, a stage 80 wide at 32 moves to 552 and ends at 632, the
      // right edge. The first stage's arrowX of -1 must stay negative, so it is skipped.
      places[i].x = 2 * X + W - places[i].x - items[i];
      if (places[i].arrowX >= 0) places[i].arrowX = 2 * X + W - places[i].arrowX - arrowWidth;
    }
  }
  return places;
}

const char* stageArrow(bool rightToLeft) { return rightToLeft ? "\xE2\x86\x90" : "\xE2\x86\x92"; }

ResultMain::ResultMain(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

void ResultMain::draw() { layoutResultMain(true); }

// The box and the event position are both in window coordinates. Entering has to return 1, or FLTK
// would send no move events and the hand cursor would never appear.
int ResultMain::handle(int event) {
  const LinkBox& b = m_all_steps;
  const bool onLink = b.w > 0 && Fl::event_x() >= b.x && Fl::event_x() < b.x + b.w && Fl::event_y() >= b.y &&
                      Fl::event_y() < b.y + b.h;
  switch (event) {
    case FL_ENTER:
    case FL_MOVE:
      if (window() != nullptr) window()->cursor(onLink ? FL_CURSOR_HAND : FL_CURSOR_DEFAULT);
      return 1;
    case FL_LEAVE:
      if (window() != nullptr) window()->cursor(FL_CURSOR_DEFAULT);
      return 1;
    case FL_PUSH:
      if (!onLink) return Fl_Widget::handle(event);
      if (onAllSteps) onAllSteps();
      return 1;
    default: return Fl_Widget::handle(event);
  }
}

// Without a summary it returns 0 and leaves the link's box as it was. T caps the running text at
// 760 px for readable lines, while tiles and stages use the full width W.
int ResultMain::layoutResultMain(bool draw) {
  const int x0 = x(), y0 = y();
  if (draw) fillRect(x0, y0, w(), h(), kWindowGround);
  if (summary == nullptr) return 0;
  const ResultSummary& s = *summary;
  const int X = x0 + 32, W = w() - 64, T = std::min(W, 760);

  if (draw) {
    int hx = X + drawCaps(tr("gui.result.kick"), X, centeredBaseline(y0 + 32, 20, Face::MonoMedium, 11), kMutedText);
    for (const std::string* text : {&s.title, &s.date, &s.duration}) {
      // Skipping an empty text before the gap is added keeps the header line free of double
      // spaces.
      if (text->empty()) continue;
      hx += 16;
      hx += drawText(*text, hx, centeredBaseline(y0 + 32, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
                     kSecondaryText);
    }
  }

  int t = y0 + 76;
  const int32_t c = outcomeColour(s.colour);
  const std::string word = upperText(s.outcome);
  // A glyph takes 30 px and a gap of 16, hence 46; it is drawn 30 px above the baseline so that it
  // stands on the same line as the word.
  const int start = s.glyph != OutcomeGlyph{} ? X + 46 : X;
  const int baseline = centeredBaseline(t, 40, Face::SansExtraBold, 41);
  if (draw && s.glyph != OutcomeGlyph{}) drawOutcomeGlyph(s.glyph, X, baseline - 30, 30, c);
  // A translated outcome word may be too wide for one line at this size. It then wraps, and t
  // grows by the wrapped height instead of the fixed 40.
  if (textWidth(word, Face::SansExtraBold, 41, -0.03) > X + W - start) {
    t += wrapRuns({{word, Face::SansExtraBold, c}}, start, t, X + W - start, 41, 40, draw);
  } else {
    if (draw) drawText(word, start, baseline, Face::SansExtraBold, 41, c, -0.03);
    t += 40;
  }
  if (!s.headline.empty()) {
    t += wrapRuns({{s.headline, Face::MonoRegular, kPrimaryText}}, X, t + 8, T, 19, scaled(19, 1.5), draw) + 8;
  }
  t += 24;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    if (i > 0) t += 16;
    const TldrLine& line = s.lines[i];
    // Line number 3 stands in a bordered panel. Its text is measured first, since the panel has to
    // be painted before the text that lies on it; the 34 is 17 px of padding above and below.
    if (line.number == 3) {
      const std::vector<TextRun> runs = labelRuns(line.text, Face::MonoRegular, kPrimaryText, Face::MonoBold, kBrightText);
      const int height = wrapRuns(runs, X + 25, t + 17, T - 50, 16, 26, false) + 34;
      if (draw) {
        fillRect(X, t, T, height, kPanelGround);
        strokeRect(X, t, T, height, kRule);
        wrapRuns(runs, X + 25, t + 17, T - 50, 16, 26, true);
      }
      t += height;
    } else {
      t += wrapRuns(labelRuns(line.text, Face::MonoRegular, kBodyText, Face::MonoBold, kBrightText), X, t, T, 16, 26,
                    draw);
    }
  }
  if (!s.lines.empty()) t += 24;

  if (!s.tiles.empty()) {
    if (draw) drawCaps(tr("gui.result.measured"), X, centeredBaseline(t, 18, Face::MonoMedium, 11), kMutedText);
    const int S = t + 42;
    const std::vector<int> widths = tileWidths(static_cast<int>(s.tiles.size()), W);
    int H = 0;
    // All tiles share the height of the tallest, so each one is measured before the strip's
    // background can be drawn.
    for (size_t i = 0; i < s.tiles.size(); ++i) H = std::max(H, drawMetricTile(s.tiles[i], 0, 0, widths[i], false));
    if (draw) {
      // The 1 px lines are not drawn singly: the whole strip is filled in the rule colour and the
      // tiles are painted over it, 1 px apart.
      fillRect(X, S, W, H + 2, kRule);
      int tx = X + 1;
      for (size_t i = 0; i < s.tiles.size(); ++i) {
        fillRect(tx, S + 1, widths[i], H, kWindowGround);
        drawMetricTile(s.tiles[i], tx, S + 1, widths[i], true);
        tx += widths[i] + 1;
      }
    }
    t = S + H + 10;
  }
  for (const ResultNote& note : s.notes) {
    t += wrapRuns({{note.text, Face::MonoRegular, note.kind == 1 ? kWarning : kSecondaryText}}, X, t, W, 12, 18,
                  draw) + 8;
  }
  if (!s.tiles.empty() || !s.notes.empty()) t += 16;

  const bool rtl = rightToLeftLanguage();
  const std::string arrow = stageArrow(rtl);
  {
    // The link to every step reads toward its arrow, at the line's far end.
    const std::string all = std::string(tr("gui.result.steps_all")) + " " + arrow;
    const int allWidth = textWidth(all, Face::MonoRegular, 12);
    // Set in the measuring pass too, so the link can be pressed before the first paint. Drawing
    // sets it again from the current y, which moves as the column scrolls.
    m_all_steps = {rtl ? X : X + W - allWidth, t, allWidth, 18};
    if (draw) {
      const int caps = centeredBaseline(t, 18, Face::MonoMedium, 11);
      const std::string stages = tr("gui.result.stages");
      drawCaps(stages, rtl ? X + W - capsWidth(stages) : X, caps, kMutedText);
      drawText(all, m_all_steps.x, centeredBaseline(t, 18, Face::MonoRegular, 12), Face::MonoRegular, 12, kAccent);
    }
  }
  const int R = t + 42;
  const int arrowWidth = textWidth(arrow, Face::MonoRegular, 12);
  std::vector<int> widths;
  for (const StageRow& stage : s.stages) {
    // A mark counts towards its stage's width, with the same 8 px gap used when it is drawn, so
    // that the two are never split between lines.
    const int markWidth = stage.mark.empty() ? 0 : 8 + capsWidth(stage.mark);
    widths.push_back(textWidth(stage.label, Face::MonoRegular, 12) + markWidth);
  }
  const std::vector<StagePlace> places = placeStages(widths, arrowWidth, X, W, rtl);
  // Rows only ever increase, so the last place has the highest. Without stages one row's height is
  // still kept.
  const int rows = places.empty() ? 1 : places.back().row + 1;
  for (size_t i = 0; i < s.stages.size() && draw; ++i) {
    const StageRow& stage = s.stages[i];
    const int rowTop = R + places[i].row * 28;
    if (places[i].arrowX >= 0)
      drawText(arrow, places[i].arrowX, centeredBaseline(rowTop, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
               kMutedText);
    const int ix = places[i].x;
    const int lb = centeredBaseline(rowTop, 20, Face::MonoRegular, 12);
    drawText(stage.label, ix, lb, Face::MonoRegular, 12, s.not_tested ? kMutedText : kPrimaryText);
    if (!stage.mark.empty()) {
      // A bad stage stays red even when the outcome is not tested.
      const int32_t mc = stage.bad ? kError : s.not_tested ? kMutedText : kSecondaryText;
      drawCaps(stage.mark, ix + textWidth(stage.label, Face::MonoRegular, 12) + 8,
               centeredBaseline(rowTop, 20, Face::MonoMedium, 11), mc);
    }
  }
  // Taking off y0 makes this a height rather than a position, so the scroll offset does not affect
  // it. Rows are 28 px apart, the last is 20 high, and 32 px of margin follow.
  return R + (rows - 1) * 28 + 20 - y0 + 32;
}

// An FLTK group collects the widgets created until its end() call, so ResultMain must be made
// before m_column->end() to land in the scrolling column. The parent group deletes its children.
ResultView::ResultView(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  m_column = new ScrollColumn(x, y, w - kSideColumnWidth, h);
  m_main = new ResultMain(x, y, w - kSideColumnWidth, h);
  m_column->end();
  m_side = new ResultSide(x + w - kSideColumnWidth, y, kSideColumnWidth, h);
  m_side->end();
  end();
  resizable(nullptr);
  layoutResultView();
}

// The model is stored before the layout because the column's height depends on its texts. The
// pointers stay good over later calls, as m_summary and m_spec are assigned in place.
void ResultView::setResult(ResultSummary summary, CardSpec spec, QrMatrix qr) {
  m_summary = std::move(summary);
  m_spec = std::move(spec);
  m_main->summary = &m_summary;
  m_side->setSummary(&m_summary, &m_spec, std::move(qr));
  layoutResultView();
  redraw();
}

void ResultView::layoutResultView() {
  m_column->resize(x(), y(), w() - kSideColumnWidth, h());
  m_side->resize(x() + w() - kSideColumnWidth, y(), kSideColumnWidth, h());
  // The width has to be set before measuring, since wrapping depends on it; y is kept as it is, so
  // the layout does not move the column itself.
  m_main->resize(x(), m_main->y(), w() - kSideColumnWidth, m_main->h());
  const int height = m_main->layoutResultMain(false);
  // The widget is at least as tall as the view so that its ground fills the column, but the column
  // is told the real content height.
  m_main->size(w() - kSideColumnWidth, std::max(height, h()));
  m_column->setContentHeight(height);
}

void ResultView::resize(int x, int y, int w, int h) {
  // Goes past Fl_Group::resize, which would move and scale the children by its own rules; the
  // layout below places them.
  Fl_Widget::resize(x, y, w, h);
  layoutResultView();
}

void ResultView::draw() { draw_children(); }

void refreshResultView(GuiController& c) {
  // The flag is set only once a view exists, so a call made too early does not use up the single
  // build.
  if (c.resultBuilt || c.resultView == nullptr) return;
  c.resultBuilt = true;
  const RunDisplay& d = c.runState.display;
  RunFacts facts;
  facts.profile = c.runProfile;
  facts.stage_kinds = d.step_units;
  // 0 when the policy is not local only, even if cliNoUpload is set; 2 when both are set, 1 for
  // the policy alone.
  facts.keep_local = c.runPolicy.local_only ? (c.cliNoUpload ? 2 : 1) : 0;
  facts.stopped = d.stopped;
  facts.has_server = !c.serverUrl.empty();
  facts.end_time = c.runEndUnix;
  facts.seconds = c.runSeconds;
  if (!d.run_file.empty()) {
    const std::string pdf = pdfPathFor(d.run_file);
    std::error_code ec;
    // The error_code form does not throw. Links are not followed, so even a link whose target is
    // gone counts; on an error or a missing file pdf_path stays empty.
    const auto status = std::filesystem::symlink_status(pdf, ec);
    if (!ec && std::filesystem::exists(status)) facts.pdf_path = pdf;  // a folder or a link counts too
  }
  c.resultModel = buildResultSummary(d, facts, c.cardSpec);
  // Cleared before the handoff is looked at, so a link from an earlier run cannot remain when this
  // one has none. If the run file yields no JSON or no payload, the code stays empty too.
  c.offlineLink.clear();
  QrMatrix code;
  if (c.resultModel.handoff == HandoffState::Queued) {
    const std::string json = loadRunJson(d.run_file);
    if (!json.empty()) {
      if (const auto submission = qrSubmitPayload(json)) {
        c.offlineLink = qrSubmitUrl(*submission, qrRelayBaseUrl(c.serverUrl));
        code = encodeQr(c.offlineLink, 1);
      }
    }
  }
  c.resultView->setResult(c.resultModel, c.cardSpec, std::move(code));
  if (!d.report_url.empty() && d.report_url != c.openedReportUrl) {
    // Remembered before opening, so a later build with the same address does not open the page
    // again.
    c.openedReportUrl = d.report_url;
    openUrl(d.report_url);
  }
}

}  // namespace xk::gui
