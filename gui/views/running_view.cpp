/*
 * Paints a check while it runs and turns the controller's state into what is painted. On each
 * refresh the run watch and the peaks are brought up to date, then progress and readings are built
 * from them and handed to applyRunProgress, which stores them and asks for a redraw. Drawing goes
 * from top to bottom: the header returns where it ends, the stuck notice returns its height, and
 * the chip diagram and readings share what is left. Heights are worked out anew at each paint, so
 * a longer note or a wrapped title pushes the rest down.
 */
#include "gui/views/running_view.h"

#include "core/texts.h"
#include "gui/kit/icons.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"
#include "gui/shell/gui_controller.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace xk::gui {
namespace {


}  // namespace

int32_t stepMarkColour(StepMark mark) {
  switch (mark) {
    case StepMark::Passed: return kAccent;
    case StepMark::Failed:
    case StepMark::Error: return kError;
    case StepMark::Warning: return kWarning;
    default: return kSecondaryText;
  }
}

std::string minutesSeconds(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
  return text;
}

RunningView::RunningView(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

// The arguments are taken by value and moved in, so the view keeps its own state and draw needs
// nothing from the controller. redraw only marks the widget; FLTK paints it later.
void applyRunProgress(RunningView& view, RunProgress progress, LiveReadings readings, CardSpec spec,
                      std::set<ChipZone> passed) {
  view.progress = std::move(progress);
  view.readings = std::move(readings);
  view.spec = std::move(spec);
  view.passed_zones = std::move(passed);
  view.redraw();
}

ChipOverlay runningOverlay(const RunProgress& p, const std::set<ChipZone>& passed) {
  ChipOverlay o;
  o.live = p.zones;
  o.passed = passed;
  o.live_step = p.zone_caption;
  o.zone_steps = p.zone_steps;
  o.memory_text = p.rate_text;
  // Once stopping is asked for, the overlay counts as finished although the run may still be
  // winding down.
  o.running = !p.stopping;
  o.finished = p.stopping;
  o.fixed_labels = true;
  if (!p.precision.empty()) {
    o.footer_label = p.activity_title;
    o.footer_value = p.precision;
  }
  // A step that has found errors shows them where it runs as it finds them, with their count so far.
  if (p.step_errors > 0) {
    o.failed = p.zones;
    o.footer_label = tr("gui.run.errors_so_far");
    o.footer_value = std::to_string(p.step_errors);
  }
  return o;
}

void drawSparkline(const std::vector<float>& s, int bx, int by, int bw, int bh) {
  // Two points are the least that make a line, and the spacing below divides by n - 1.
  if (s.size() < 2) return;
  const auto [lo, hi] = chartRange(s);
  char high[16], low[16];
  std::snprintf(high, sizeof high, "%.0f", hi);
  std::snprintf(low, sizeof low, "%.0f", lo);
  const int labelLine = scaled(11, 0.98);
  const int hw = textWidth(high, Face::MonoRegular, 11), lw = textWidth(low, Face::MonoRegular, 11);
  drawText(high, bx + bw - hw, centeredBaseline(by, labelLine, Face::MonoRegular, 11), Face::MonoRegular, 11, kMutedText);
  drawText(low, bx + bw - lw, centeredBaseline(by + bh - labelLine, labelLine, Face::MonoRegular, 11),
           Face::MonoRegular, 11, kMutedText);
  // The chart gives up the width of the wider label, and the line ends 9 px before that. With bw
  // 200 and labels 20 wide, the points run from bx to bx + 171.
  const int pw = bw - std::max(hw, lw);
  const size_t n = s.size();
  std::vector<std::pair<int, int>> points;
  for (size_t i = 0; i < n; ++i) {
    const int px = bx + static_cast<int>(i) * (pw - 9) / static_cast<int>(n - 1);
    // Screen y grows downwards, so the value is subtracted from the bottom: hi lands on by and lo
    // on by + bh - 1. The division needs chartRange to return different ends.
    const int py = by + (bh - 1) - static_cast<int>((s[i] - lo) / (hi - lo) * (bh - 1));
    points.emplace_back(px, py);
  }
  fl_color(mixColor(kVendorMark, kWindowGround, 0.16));
  // The area under a curve is usually not convex, so it needs FLTK's complex polygon. The last two
  // vertices close it along the bottom, and the line is drawn afterwards to lie on top of the
  // fill.
  fl_begin_complex_polygon();
  for (const auto& [px, py] : points) fl_vertex(px, py);
  fl_vertex(bx + pw - 9, by + bh);
  fl_vertex(bx, by + bh);
  fl_end_complex_polygon();
  fl_color(toColor(kVendorMark));
  fl_line_style(FL_SOLID, 2);
  fl_begin_line();
  for (const auto& [px, py] : points) fl_vertex(px, py);
  fl_end_line();
  fl_line_style(0);
}

// Both blocks are measured before the text is placed, because the right one's width limits the
// title on the left and the taller one sets the header's height.
int RunningView::drawHeader(int X, int Y, int W) {
  const RunProgress& p = progress;
  const int left = X + 32, right = X + W - 32;
  int tw = textWidth(p.time_text, Face::SansBold, 28, -0.02);
  if (!p.approx_text.empty()) tw += textWidth(p.approx_text, Face::MonoMedium, 12) + 8;
  // The note may take at most half of the inner width and wraps beyond that, so that a long one
  // cannot squeeze out the title.
  const int nw = std::min((W - 64) / 2, textWidth(p.note, Face::MonoRegular, 12));
  const int32_t noteColour = p.stopping ? kBrightText : kSecondaryText;
  const int nh = p.note.empty() ? 0 : wrapRuns({{p.note, Face::MonoRegular, noteColour}}, 0, 0, nw, 12, 20, false);
  const int rightBlock = 31 + nh + 4;
  // The 96 is the two side margins of 32 and a gap of 32 between the blocks.
  const int lw = W - std::max(tw, nw) - 96;

  int mx = left;
  for (const StageMark& mark : p.stages) {
    const int baseline = centeredBaseline(Y + 16, 20, Face::MonoRegular, 12);
    int32_t colour = kMutedText;
    Face face = Face::MonoRegular;
    if (mark.state == StageState::Current) {
      fillRect(mx, Y + 22, 8, 8, kBrightText);
      colour = kBrightText;
      face = Face::MonoBold;
    } else if (mark.state == StageState::Done) {
      fillRect(mx, Y + 22, 8, 8, kSecondaryText);
      colour = kSecondaryText;
    } else {
      strokeRect(mx, Y + 22, 8, 8, kMutedText);
    }
    // 16 px hold the 8 px square and its gap, and 40 px part the stages. Bold text is wider, so
    // the step uses the width actually drawn.
    mx += 16 + drawText(mark.title, mx + 16, baseline, face, 12, colour) + 40;
  }

  std::vector<TextRun> runs = {{p.stage_title, Face::MonoBold, kBrightText}};
  if (!p.step_label.empty()) runs.push_back({" \xC2\xB7 " + p.step_label, Face::MonoRegular, kPrimaryText});
  if (!p.activity_detail.empty()) {
    // With a precision the title and the detail read as one phrase; without one a colon parts
    // them.
    runs.push_back({" \xC2\xB7 " + p.activity_title + (p.precision.empty() ? ": " : " "), Face::MonoRegular,
                    kPrimaryText});
    runs.push_back({p.activity_detail, Face::MonoBold, kBrightText});
  }
  const int line = scaled(16, 1.1);
  const int counterWidth = p.step_counter.empty() ? 0 : textWidth(p.step_counter, Face::MonoRegular, 12);
  const int width = runsWidth(runs, 16, 0);
  int leftBlock = 46;
  // The counter follows the title only if both fit on one line with 12 px between them; otherwise
  // it goes on a line of its own below the wrapped title.
  if (lw >= width + counterWidth + 12) {
    wrapRuns(runs, left, Y + 44, lw, 16, line, true);
    if (!p.step_counter.empty()) {
      drawText(p.step_counter, left + width + 12, centeredBaseline(Y + 44, line, Face::MonoRegular, 16),
               Face::MonoRegular, 12, kSecondaryText);
    }
  } else {
    const int f = wrapRuns(runs, left, Y + 44, lw, 16, line, true);
    if (!p.step_counter.empty()) {
      drawText(p.step_counter, left, centeredBaseline(Y + 44 + f, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
               kSecondaryText);
    }
    // Block heights count from Y + 16, where the stages start: 28 px down to the title, its height
    // f, then 20 for the counter's line.
    leftBlock = f + 48;
  }

  const int hb = std::max(leftBlock, rightBlock);
  // Centres the time block against a taller left block. With no note it is 35 high, so beside a
  // left block of 46 it starts 5 px lower, at Y + 21.
  const int rt = Y + (hb - rightBlock) / 2 + 16;
  const int baseline = centeredBaseline(rt, 31, Face::SansBold, 28);
  // tw includes the approximate text, so the pair as a whole ends at the right margin, with the
  // second text placed after the advance of the first.
  const int end = right - tw + drawText(p.time_text, right - tw, baseline, Face::SansBold, 28, kBrightText, -0.02);
  if (!p.approx_text.empty()) drawText(p.approx_text, end + 8, baseline, Face::MonoMedium, 12, kSecondaryText);
  if (!p.note.empty()) wrapRuns({{p.note, Face::MonoRegular, noteColour}}, right - nw, rt + 35, nw, 12, 20, true);

  hLine(X, Y + hb + 31, W, kRule);
  if (p.steps_total > 0) {
    const int done = std::min(p.steps_done, p.steps_total);
    // The bar is 2 px high and covers the rule's row, so it is drawn after it. The product is
    // formed in 64 bits before dividing: 3 of 12 steps over a width of 1200 gives 300. Clamping
    // done keeps the bar within the view.
    fillRect(X, Y + hb + 30, static_cast<int>(static_cast<int64_t>(done) * W / p.steps_total), 2, kSecondaryText);
  }
  return Y + hb + 32;
}

// Returns 0 when not stuck, so the caller can add the result to its offset either way. The text is
// measured first because the band is painted beneath it and has to fit its height.
int RunningView::drawStuck(int X, int top, int W) {
  if (!progress.stuck) return 0;
  const std::vector<TextRun> runs = {{std::string(tr("gui.run.stuck_lead")) + " ", Face::MonoBold, kWarning},
                                     {tr("gui.run.stuck_body"), Face::MonoRegular, kPrimaryText}};
  const int line = scaled(14, 1.65);
  const int n = wrapRuns(runs, X + 60, top + 12, W - 92, 14, line, false);
  fillRect(X, top, W, n + 24, mixRgb(kWarning, kWindowGround, 0.1));
  fillRect(X, top + n + 23, W, 1, mixRgb(kWarning, kWindowGround, 0.55));
  drawIcon(Warning, X + 32, top + 15, 16, kWarning);
  wrapRuns(runs, X + 60, top + 12, W - 92, 14, line, true);
  return n + 24;
}

// The reading rows are placed first, though drawn last: their number of lines decides how much
// height is left for the charts above.
void RunningView::drawReadings(int X0, int t, int W, int H) {
  const int X = X0 + W - kSideColumnWidth;
  const int cx = X + 24, cr = X0 + W - 24, cw = cr - cx;
  vLine(X, t, y() + H - t, kRule);
  // The rows flow left to right in lines.
  struct Item {
    int line, x;
  };
  std::vector<Item> items;
  int lineIndex = 0, ix = cx;
  for (size_t i = 0; i < readings.rows.size(); ++i) {
    const ReadingRow& row = readings.rows[i];
    const int width = textWidth(row.label + " ", Face::MonoRegular, 12) + textWidth(row.value, Face::MonoMedium, 12);
    // A row wider than the column stays at the start of its line; the test on ix keeps it from
    // leaving an empty line before it.
    if (i > 0 && ix + width > cr && ix != cx) {
      ++lineIndex;
      ix = cx;
    }
    items.push_back({lineIndex, ix});
    ix += width + 24;
  }
  const int rh = readings.rows.empty() ? 0 : (lineIndex + 1) * 26 + 16;
  int g = (y() + H) - rh - t;
  int withValue = 0;
  for (const LiveTile& tile : readings.tiles) {
    // These are the fixed parts of a tile as drawn below: 12 + 20 + 13 px around it, then 42
    // beside the chart, or 20 for the "not read" text. Change them together.
    g -= 20 + 25 + (tile.has ? 42 : 20);
    if (tile.has) ++withValue;
  }
  // The height left over is shared equally by the tiles that have a value, with 32 px as the
  // least. With 600 px, three such tiles and two lines of rows, 600 - 68 - 3 * 87 leaves 271, so
  // each chart gets 90.
  const int chart = withValue == 0 ? 32 : std::max(32, g / withValue);

  int r = t;
  for (const LiveTile& tile : readings.tiles) {
    r += 12;
    const int labelBaseline = centeredBaseline(r, 20, Face::MonoMedium, 11);
    drawCaps(tile.label, cx, labelBaseline, kMutedText);
    if (!tile.peak_text.empty()) {
      // Splits the peak text at its first digit so that the figure can stand out. Without a digit
      // the whole text is the head. The cast is needed because isdigit is undefined for negative
      // char values, which UTF-8 bytes can be.
      size_t digit = 0;
      while (digit < tile.peak_text.size() && !std::isdigit(static_cast<unsigned char>(tile.peak_text[digit]))) ++digit;
      const std::string head = tile.peak_text.substr(0, digit), rest = tile.peak_text.substr(digit);
      const int hw = textWidth(head, Face::MonoRegular, 12), rw = textWidth(rest, Face::MonoMedium, 12);
      const int pb = centeredBaseline(r, 20, Face::MonoRegular, 12);
      drawText(head, cr - hw - rw, pb, Face::MonoRegular, 12, kSecondaryText);
      if (!rest.empty()) drawText(rest, cr - rw, pb, Face::MonoMedium, 12, kPrimaryText);
    }
    r += 20;
    if (tile.has) {
      const int vb = centeredBaseline(r, 38, Face::SansBold, 23);
      const int end = cx + drawText(tile.value_text, cx, vb, Face::SansBold, 23, kVendorMark, -0.02);
      drawText(" " + tile.unit_text, end, vb, Face::MonoRegular, 12, kSecondaryText);
      drawSparkline(tile.series, cx, r + 42, cw, chart);
      r += 38 + chart + 4;
    } else {
      drawText(tr("gui.result.not_read"), cx, centeredBaseline(r, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
               kMutedText);
      r += 20;
    }
    hLine(X, r + 12, X0 + W - X, kRule);
    r += 13;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const ReadingRow& row = readings.rows[i];
    // r now stands below the last tile, so the rows follow the tiles directly instead of being
    // pinned to the bottom edge.
    const int baseline = centeredBaseline(r + 26 * items[i].line + 12, 18, Face::MonoRegular, 12);
    const int end = items[i].x + drawText(row.label + " ", items[i].x, baseline, Face::MonoRegular, 12, kSecondaryText);
    drawText(row.value, end, baseline, Face::MonoMedium, 12, kPrimaryText);
  }
}

void RunningView::draw() {
  const int X = x(), Y = y(), W = w(), H = h();
  fillRect(X, Y, W, H, kWindowGround);
  const int y1 = drawHeader(X, Y, W);
  const int s = drawStuck(X, y1, W);
  const int t = y1 + s;
  const ChipOverlay overlay = runningOverlay(progress, passed_zones);
  // The diagram gets the same m_tips list that the mouse handler reads. It is 392 high from t +
  // 32, so the legend at t + 448 leaves a gap of 24.
  drawChipDiagram(X + 32, t + 32, W - kSideColumnWidth - 64, 392, spec, overlay, &m_tips);
  drawChipLegend(X + 32, t + 448, W - kSideColumnWidth - 64, spec, overlay, true);
  drawReadings(X, t, W, H);
}

// Returning 1 on entering makes FLTK go on sending moves, which the tips over the diagram depend
// on.
int RunningView::handle(int event) {
  if (event == FL_ENTER || event == FL_MOVE) {
    hoverTipZones(m_tips, this);
    return 1;
  }
  return Fl_Widget::handle(event);
}

// The watch and the peaks are updated before the check for a view, so they keep up even while
// there is none. Both also have to come before the tick and the readings that are built from them.
void refreshRunningView(GuiController& c, const RunDisplay& d, int64_t now, bool stopRequested) {
  const bool stuck = advanceRunWatch(c.runWatch, d, now, stopRequested);
  const IdleSample sample = c.sampler.latest();
  trackPeaks(c.runWatch.runPeaks, sample);
  RunTick tick;
  // After a stop request the clock stands still at the moment of the press, while nowMs runs on.
  // Without a recorded press time it falls back to now.
  tick.clockMs = stopRequested && c.stopPressMs > 0 ? c.stopPressMs : now;
  tick.nowMs = now;
  tick.stressStartMs = c.runWatch.stressStartMs;
  tick.stuck = stuck;
  tick.stopping = stopRequested;
  LiveReadings readings =
      buildLiveReadings(sample, c.runWatch.runPeaks, c.sampler.series(IdleSeries::Edge),
                        c.sampler.series(IdleSeries::Hotspot), c.sampler.series(IdleSeries::MemoryTemp),
                        c.sampler.series(IdleSeries::Power));
  if (c.runningView == nullptr) return;
  applyRunProgress(*c.runningView, buildRunProgress(d, c.runWatch.shownActivity, tick), std::move(readings),
                   c.cardSpec, passedZones(d.steps));
}

}  // namespace xk::gui
