/*
 * Shows the selected card at rest beside the choice of check profile. refreshReadyView builds a
 * summary from the controller's state, and applyCardSummary moves it into the view, points the
 * main column and the profile options at that stored copy and lays everything out again. Main
 * column and options each have one layout routine that either measures or paints, so both passes
 * must take the same steps. Clicks leave through callbacks: onClear for the fault link, onSelect
 * for a profile.
 */
#include "gui/views/ready_view.h"

#include "core/texts.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/icons.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"
#include "gui/shell/gui_controller.h"
#include "gui/views/running_view.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>

namespace xk::gui {
namespace {

// The resting power chart's height in pixels.
constexpr int kPowerChartHeight = 56;


void profileOptionCallback(Fl_Widget* widget, void* data) {
  auto* view = static_cast<ReadyView*>(data);
  auto* option = static_cast<ProfileOption*>(widget);
  // The user data is the view that the constructor registered. An option without a profile behind
  // it does nothing when clicked.
  if (view->onSelect && option->choice != nullptr) view->onSelect(option->choice->id);
}

// One column of label and value rows under a caps heading; its height.
int drawSummarySection(const std::string& heading, const std::vector<SummaryRow>& rows, int x, int top, int cw,
                       bool draw) {
  if (draw) {
    hLine(x, top, cw, kRule);
    drawCaps(heading, x, centeredBaseline(top + 12, 18, Face::MonoMedium, 11), kMutedText);
  }
  // Labels get two fifths of the column: at 400 px that is 160 px, with text wrapped at 152 to
  // keep a gap, and 240 px for the value.
  const int lw = 2 * cw / 5;
  int rowTop = top + 38;
  for (const SummaryRow& row : rows) {
    rowTop += 8;
    const int lh = wrapRuns({{row.label, Face::MonoRegular, kSecondaryText}}, x, rowTop, lw - 8, 12, 20, draw);
    std::vector<TextRun> runs;
    // An alarm takes precedence over live, so a live reading that is out of order shows in the
    // warning colour.
    const int32_t colour = row.alarm ? kWarning : row.live ? kVendorMark : kPrimaryText;
    // The space belongs to the value and is added only when a note follows; a row with only a note
    // starts flush.
    if (!row.value.empty()) runs.push_back({row.value + (row.note.empty() ? "" : " "), Face::MonoRegular, colour});
    if (!row.note.empty()) runs.push_back({row.note, Face::MonoRegular, kMutedText});
    const int vh = wrapRuns(runs, x + lw, rowTop, cw - lw, 12, 20, draw);
    // Label and value wrap independently, so the taller one sets the row height.
    rowTop += std::max(lh, vh);
    if (draw) hLine(x, rowTop + 8, cw, 0x252A2E);
    rowTop += 9;
  }
  return rowTop - top;
}

}  // namespace

// --- ReadyMain

ReadyMain::ReadyMain(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

int ReadyMain::measure() { return layout(false); }

void ReadyMain::draw() { layout(true); }

// Returns the content height and, in both passes, records the link and chart rectangles, so hit
// testing matches the latest layout even before it is painted.
int ReadyMain::layout(bool draw) {
  const int X = x(), Y = y(), W = w();
  if (draw) fillRect(X, Y, W, h(), kWindowGround);
  if (summary == nullptr) return 0;
  const CardSummary& s = *summary;
  int top = Y + 32;
  const int titleLine = scaled(28, 1.1);
  if (draw) {
    const int baseline = centeredBaseline(top, titleLine, Face::SansBold, 28);
    drawMarker(s.vendor, X + 32, baseline - (titleLine - 12) / 4 - 12, 12);
  }
  const int t = wrapRuns({{s.name, Face::SansBold, kBrightText}}, X + 56, top, W - 88, 28, titleLine, draw);
  if (draw) {
    drawText(s.subtitle, X + 32, centeredBaseline(top + t, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
             kSecondaryText);
  }
  top += t + 20 + 24;
  // Cleared first, because onLink treats zero width as no link; otherwise the old spot would stay
  // clickable after the fault is gone.
  linkW = 0;
  if (!s.fault_head.empty()) {
    const std::string clear = tr("gui.ready.fault_clear");
    const int c = textWidth(clear, Face::MonoMedium, 12);
    const std::vector<TextRun> runs = {{s.fault_head + " ", Face::MonoBold, kBrightText},
                                       {s.fault_body, Face::MonoRegular, kPrimaryText}};
    // Measured before anything is painted, since the panel behind the text needs its height. The
    // 140 px are 76 px left of the text, 48 px right of the link and 16 px between them.
    const int height = wrapRuns(runs, X + 76, top + 12, W - c - 140, 12, 20, false);
    linkX = X + W - 48 - c;
    linkY = top + 12;
    linkW = c;
    linkH = 20;
    if (draw) {
      fillRect(X + 32, top, W - 64, height + 24, kPanelGround);
      strokeRect(X + 32, top, W - 64, height + 24, kStrongBorder);
      drawIcon(Tag, X + 48, top + 14, 16, kBrightText);
      wrapRuns(runs, X + 76, top + 12, W - c - 140, 12, 20, true);
      drawText(clear, linkX, centeredBaseline(linkY, 20, Face::MonoMedium, 12), Face::MonoMedium, 12, kAccent);
    }
    top += height + 24 + 24;
  }
  const int cw = (W - 88) / 2;
  const int left = drawSummarySection(tr("gui.ready.what_card"), s.spec_rows, X + 32, top + 8, cw, draw);
  int right = drawSummarySection(tr("gui.ready.read_now"), s.reading_rows, X + 32 + cw + 24, top + 8, cw, draw);
  // The board power the sampler kept while the card rests, as a chart under its readings.
  if (s.power_points.size() >= 2) {
    const int cx = X + 32 + cw + 24, cy = top + 8 + right + 8;
    if (draw) {
      drawCaps(tr("telemetry.power"), cx, centeredBaseline(cy, 18, Face::MonoMedium, 11), kMutedText);
      drawSparkline(s.power_points, cx, cy + 26, cw, kPowerChartHeight);
    }
    chartBox = {cx, cy + 26, cw, kPowerChartHeight};
    // Adds the gap, the heading and the chart, 8 + 26 + 56 = 90 px, so that the diagram below
    // clears whichever column is longer.
    right += 8 + 26 + kPowerChartHeight;
  } else {
    chartBox = {};
  }
  const int bottom = top + std::max(left, right) + 8;
  int legend = 0;
  if (spec != nullptr) {
    // The diagram is at most 368 px wide and centred: a 600 px column leaves 536 px, so it starts
    // (536 - 368) / 2 = 84 px in. Narrower columns shrink it.
    const int dw = std::min(W - 64, 368);
    const int dx = X + 32 + (W - 64 - dw) / 2;
    if (draw) {
      drawCaps(tr("gui.ready.card"), X + 32, centeredBaseline(bottom + 32, 18, Face::MonoMedium, 11), kMutedText);
      drawChipDiagram(dx, bottom + 58, dw, 176, *spec, ChipOverlay(), &m_tips);
    }
    legend = drawChipLegend(dx, bottom + 58 + 184, dw, *spec, ChipOverlay(), draw);
  }
  // From bottom, the legend starts 58 + 184 px down, and 208 instead of 184 leaves a 24 px margin
  // under it. The space is counted even when there is no spec.
  return bottom + 58 - Y + 208 + legend;
}

bool ReadyMain::onLink() const {
  const int ex = Fl::event_x(), ey = Fl::event_y();
  // Right and bottom edges are exclusive, so the area is exactly linkW by linkH pixels.
  return linkW > 0 && ex >= linkX && ex < linkX + linkW && ey >= linkY && ey < linkY + linkH;
}

int ReadyMain::handle(int event) {
  Fl_Window* top = window();
  switch (event) {
    case FL_ENTER:
    case FL_MOVE:
      if (top != nullptr) top->cursor(onLink() ? FL_CURSOR_HAND : FL_CURSOR_DEFAULT);
      hoverTipZones(m_tips, this);
      // Accepting the enter event is what makes FLTK go on sending move and leave events to this
      // widget.
      return 1;
    case FL_LEAVE:
      if (top != nullptr) top->cursor(FL_CURSOR_DEFAULT);
      return 1;
    case FL_PUSH:
      if (onLink()) {
        if (onClear) onClear();
        return 1;
      }
      break;
    default: break;
  }
  return Fl_Widget::handle(event);
}

// --- ProfileOption

ProfileOption::ProfileOption(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {
  box(FL_NO_BOX);
  clear_visible_focus();
}

int ProfileOption::measure(int width) {
  const int keep = w();
  // The layout reads its width from the widget, so the wanted width is set for the measurement and
  // the old one put back afterwards. The caller applies the final size.
  size(width, h());
  const int height = layout(false);
  size(keep, h());
  return height;
}

int ProfileOption::layout(bool draw) {
  if (choice == nullptr) return 0;
  const int X = x(), Y = y(), W = w();
  const bool selected = choice->selected;
  if (draw) {
    drawText(choice->label, X + 40, centeredBaseline(Y + 12, 23, Face::MonoBold, 14), Face::MonoBold, 14, kBrightText);
    fl_color(toColor(selected ? kBrightText : kSecondaryText));
    fl_arc(X + 16, Y + 17, 12, 12, 0, 360);
    if (selected) fl_pie(X + 19, Y + 20, 6, 6, 0, 360);
    if (!choice->tag.empty()) {
      // The tag is right-aligned: its box ends 16 px from the edge and is 8 px wider than the text
      // on each side.
      const int tw = capsWidth(choice->tag) + 16;
      strokeRect(X + W - 16 - tw, Y + 16, tw, scaled(11, 1.1) + 2, kStrongBorder);
      drawCaps(choice->tag, X + W - 16 - tw + 8, centeredBaseline(Y + 16, 14, Face::MonoMedium, 11), kSecondaryText);
    }
  }
  const int d = wrapRuns({{choice->description, Face::MonoRegular, kSecondaryText}}, X + 40, Y + 35, W - 56, 12,
                         scaled(12, 1.5), draw);
  // The description starts 35 px down, so the total of 47 px plus its height leaves 12 px below
  // it, matching the 12 px above the label.
  return 23 + d + 24;
}

void ProfileOption::draw() {
  if (choice != nullptr && choice->selected) {
    fillRect(x(), y(), w(), h(), kPanelGround);
    strokeRect(x(), y(), w(), h(), kSecondaryText);
  } else {
    strokeRect(x(), y(), w(), h(), hover ? kStrongBorder : kRule);
  }
  layout(true);
}

int ProfileOption::handle(int event) {
  if (event == FL_ENTER || event == FL_LEAVE) {
    // A disabled option, or one in a disabled parent, does not light up. The event still goes on
    // to the button class.
    hover = event == FL_ENTER && active_r();
    redraw();
  }
  return Fl_Button::handle(event);
}

// --- ReadyView

namespace {

class ReadySide : public Fl_Group {
 public:
  ReadySide(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {}

 protected:
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    vLine(x(), y(), h(), kRule);
    drawText(tr("gui.ready.what_check"), x() + 24, centeredBaseline(y() + 24, 25, Face::SansSemiBold, 23),
             Face::SansSemiBold, 23, kBrightText, -0.02);
    draw_children();
  }
};

}  // namespace

// Parents follow from the order of creation: the main column is made while m_column is open, the
// options while m_side is open. Moving an end() call would put widgets in the wrong group. The
// closing resize replaces the placeholder sizes.
ReadyView::ReadyView(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  m_column = new ScrollColumn(x, y, w - kSideColumnWidth, h);
  m_main = new ReadyMain(x, y, w - kSideColumnWidth, h);
  m_column->end();
  m_side = new ReadySide(x + w - kSideColumnWidth, y, kSideColumnWidth, h);
  for (auto& option : m_options) {
    option = new ProfileOption(x + w - kSideColumnWidth, y, 10, 10);
    option->callback(profileOptionCallback, this);
  }
  m_side->end();
  end();
  resizable(nullptr);
  resize(x, y, w, h);
}

void ReadyView::setOnClear(std::function<void()> action) { m_main->onClear = std::move(action); }

void applyCardSummary(ReadyView& view, CardSummary summary, CardSpec spec) {
  // The data is moved into the view before any pointer is taken, so the widgets point at the
  // view's members and not at the parameters. Each call replaces the profile list, so the options
  // must be pointed at the new entries every time.
  view.m_summary = std::move(summary);
  view.m_spec = std::move(spec);
  view.m_hasSpec = true;
  view.m_main->summary = &view.m_summary;
  view.m_main->spec = &view.m_spec;
  for (size_t i = 0; i < 4; ++i) {
    // With three profiles the fourth option gets null, measures 0 and ignores clicks.
    view.m_options[i]->choice = i < view.m_summary.profiles.size() ? &view.m_summary.profiles[i] : nullptr;
  }
  // The bounds are unchanged; the call is there to measure again, because new texts may wrap to
  // other heights.
  view.resize(view.x(), view.y(), view.w(), view.h());
  view.redraw();
}

void ReadyView::placeSide() {
  int top = m_side->y() + 65;
  for (ProfileOption* option : m_options) {
    // Height depends on how the description wraps, so each option is measured at its final width
    // before it is placed. The 65 px above leave room for the side heading.
    const int height = option->measure(m_side->w() - 48);
    option->resize(m_side->x() + 24, top, m_side->w() - 48, height);
    top += height + 8;
  }
}

void ReadyView::resize(int x, int y, int w, int h) {
  Fl_Widget::resize(x, y, w, h);
  m_column->resize(x, y, w - kSideColumnWidth, h);
  // Keeps the current y, which holds the scroll position, and sets the width before measuring,
  // since wrapping depends on it.
  m_main->resize(x, m_main->y(), w - kSideColumnWidth, m_main->h());
  m_side->resize(x + w - kSideColumnWidth, y, kSideColumnWidth, h);
  placeSide();
  const int height = m_main->measure();
  // The widget is at least as tall as the view so that its background fills it, while the scroll
  // column is told the real content height.
  m_main->size(w - kSideColumnWidth, std::max(height, h));
  m_column->setContentHeight(height);
}

void ReadyView::draw() { draw_children(); }

void refreshReadyView(GuiController& c, int64_t now) {
  // Called repeatedly, it rebuilds at most once per 1000 units of now unless something was marked
  // dirty.
  if (!c.dirty && now - c.readyRefreshedAt < 1000) return;
  c.dirty = false;
  c.readyRefreshedAt = now;
  if (c.inventory == nullptr || c.inventory->gpus.empty() || c.readyView == nullptr) return;
  const auto index = static_cast<size_t>(c.selectedCard);
  const GpuInfo& card = c.inventory->gpus[index];
  const auto found = c.conformance.find(c.selectedCard);
  const CardConformance conformance = found != c.conformance.end() ? found->second : CardConformance{};
  // A card without an entry in hostsPerCard uses the inventory's common host, and one without
  // stored conformance gets an empty record.
  CardSummary summary =
      buildCardSummary(card, index < c.hostsPerCard.size() ? c.hostsPerCard[index] : c.inventory->host, c.cardSpec,
                       conformance, c.sampler.latest(), c.selectedProfile, c.labels);
  summary.power_points = c.sampler.series(IdleSeries::Power);
  applyCardSummary(*c.readyView, std::move(summary), c.cardSpec);
}

}  // namespace xk::gui
