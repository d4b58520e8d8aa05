#include "gui/views/ready_view.h"

#include "core/texts.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"
#include "gui/shell/gui_controller.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>

namespace xk::gui {
namespace {

constexpr int kSideWidth = 416;

const char* const kDescriptionKeys[4] = {"gui.ready.p_stress", "gui.ready.p_diag", "gui.ready.p_endur",
                                         "gui.ready.p_custom"};

void profileOptionCallback(Fl_Widget* widget, void* data) {
  auto* view = static_cast<ReadyView*>(data);
  auto* option = static_cast<ProfileOption*>(widget);
  if (view->onSelect) view->onSelect(option->id);
}

}  // namespace

// --- ReadyMain

ReadyMain::ReadyMain(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

int ReadyMain::measure() { return layout(false); }

void ReadyMain::draw() { layout(true); }

int ReadyMain::layout(bool draw) {
  const int X = x(), Y = y(), W = w();
  if (draw) fillRect(X, Y, W, h(), kWindowGround);
  if (model == nullptr) return 0;
  int top = Y + 32;
  const int titleLine = scaled(28, 1.1);
  if (draw) {
    const int baseline = centeredBaseline(top, titleLine, Face::SansBold, 28);
    drawMarker(model->vendor, X + 32, baseline - (titleLine - 12) / 4 - 12, 12);
  }
  const int t = wrapRuns({{model->title, Face::SansBold, kBrightText}}, X + 56, top, W - 88, 28, titleLine, draw);
  if (draw) {
    drawText(model->subtitle, X + 32, centeredBaseline(top + t, 20, Face::MonoRegular, 12), Face::MonoRegular, 12,
             kSecondaryText);
  }
  top += t + 20 + 24;
  if (!model->faultHead.empty()) {
    const std::vector<TextRun> runs = {{model->faultHead + " ", Face::MonoBold, kBrightText},
                                       {tr("gui.ready.fault_body"), Face::MonoRegular, kPrimaryText}};
    const int height = wrapRuns(runs, X + 76, top + 12, W - 140, 12, 20, false);
    if (draw) {
      fillRect(X + 32, top, W - 64, height + 24, kPanelGround);
      strokeRect(X + 32, top, W - 64, height + 24, kStrongBorder);
      wrapRuns(runs, X + 76, top + 12, W - 140, 12, 20, true);
    }
    top += height + 24 + 24;
  }
  // The card's facts: label two fifths of the column, value the rest.
  const int cw = W - 64;
  const int lw = 2 * cw / 5;
  if (draw) {
    hLine(X + 32, top + 8, cw, kRule);
    drawCaps(tr("gui.ready.what_card"), X + 32, centeredBaseline(top + 20, 18, Face::MonoMedium, 11), kMutedText);
  }
  int rowTop = top + 8 + 38;
  for (const SpecRow& row : model->specRows) {
    rowTop += 8;
    const int lh = wrapRuns({{row.label, Face::MonoRegular, kSecondaryText}}, X + 32, rowTop, lw - 8, 12, 20, draw);
    const int vh = wrapRuns({{row.value, Face::MonoRegular, kPrimaryText}}, X + 32 + lw, rowTop, cw - lw, 12, 20, draw);
    rowTop += std::max(lh, vh);
    if (draw) hLine(X + 32, rowTop + 8, cw, 0x252A2E);
    rowTop += 9;
  }
  const int bottom = rowTop + 8;
  if (draw && model->hasSpec) {
    drawCaps(tr("gui.ready.card"), X + 32, centeredBaseline(bottom + 32, 18, Face::MonoMedium, 11), kMutedText);
    const int dw = std::min(W - 64, 368);
    drawChipDiagram(X + 32 + (W - 64 - dw) / 2, bottom + 58, dw, 176, model->spec, ChipOverlay(), &m_tips);
  }
  return bottom + 58 - Y + 208;
}

int ReadyMain::handle(int event) {
  if (event == FL_ENTER || event == FL_MOVE) {
    hoverTipZones(m_tips, this);
    return 1;
  }
  if (event == FL_LEAVE) return 1;
  return Fl_Widget::handle(event);
}

// --- ProfileOption

ProfileOption::ProfileOption(int x, int y, int w, int h, Profile profile) : Fl_Button(x, y, w, h), id(profile) {
  box(FL_NO_BOX);
  clear_visible_focus();
}

int ProfileOption::measure(int width) {
  const int keep = w();
  size(width, h());
  const int height = layout(false);
  size(keep, h());
  return height;
}

int ProfileOption::layout(bool draw) {
  const int X = x(), Y = y(), W = w();
  const auto index = static_cast<size_t>(id);
  const ProfileRow& row = profileRows()[index];
  if (draw) {
    drawText(tr(row.label_key), X + 40, centeredBaseline(Y + 12, 23, Face::MonoBold, 14), Face::MonoBold, 14,
             kBrightText);
    fl_color(toColor(selected ? kBrightText : kSecondaryText));
    fl_arc(X + 16, Y + 17, 12, 12, 0, 360);
    if (selected) fl_pie(X + 19, Y + 20, 6, 6, 0, 360);
    if (id == Profile::Diagnostic) {
      const std::string tag = tr("gui.ready.default_tag");
      const int tw = textWidth(upperText(tag), Face::MonoMedium, 11, 0.16) + 16;
      strokeRect(X + W - 16 - tw, Y + 16, tw, 14, kStrongBorder);
      drawCaps(tag, X + W - 16 - tw + 8, centeredBaseline(Y + 16, 14, Face::MonoMedium, 11), kSecondaryText);
    }
  }
  const int d = wrapRuns({{tr(kDescriptionKeys[index]), Face::MonoRegular, kSecondaryText}}, X + 40, Y + 35, W - 56,
                         12, 18, draw);
  return 23 + d + 24;
}

void ProfileOption::draw() {
  if (selected) {
    fillRect(x(), y(), w(), h(), kPanelGround);
    strokeRect(x(), y(), w(), h(), kSecondaryText);
  } else {
    strokeRect(x(), y(), w(), h(), hover ? kStrongBorder : kRule);
  }
  layout(true);
}

int ProfileOption::handle(int event) {
  if (event == FL_ENTER || event == FL_LEAVE) {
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

ReadyView::ReadyView(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  m_column = new ScrollColumn(x, y, w - kSideWidth, h);
  m_main = new ReadyMain(x, y, w - kSideWidth, h);
  m_column->end();
  m_side = new ReadySide(x + w - kSideWidth, y, kSideWidth, h);
  for (int i = 0; i < 4; ++i) {
    m_options[i] = new ProfileOption(x + w - kSideWidth, y, 10, 10, static_cast<Profile>(i));
    m_options[i]->callback(profileOptionCallback, this);
  }
  m_side->end();
  end();
  resizable(nullptr);
  m_main->model = &m_model;
  resize(x, y, w, h);
}

void ReadyView::apply(ReadyModel model) {
  m_model = std::move(model);
  for (int i = 0; i < 4; ++i) m_options[i]->selected = m_options[i]->id == m_model.selected;
  resize(x(), y(), w(), h());
  redraw();
}

void ReadyView::placeSide() {
  int top = m_side->y() + 65;
  for (ProfileOption* option : m_options) {
    const int height = option->measure(m_side->w() - 48);
    option->resize(m_side->x() + 24, top, m_side->w() - 48, height);
    top += height + 8;
  }
}

void ReadyView::resize(int x, int y, int w, int h) {
  Fl_Widget::resize(x, y, w, h);
  m_column->resize(x, y, w - kSideWidth, h);
  m_main->resize(x, m_main->y(), w - kSideWidth, m_main->h());
  m_side->resize(x + w - kSideWidth, y, kSideWidth, h);
  placeSide();
  const int height = m_main->measure();
  m_main->size(w - kSideWidth, std::max(height, h));
  m_column->setContentHeight(height);
}

void ReadyView::draw() { draw_children(); }

void refreshReadyView(GuiController& c, int64_t now) {
  if (!c.dirty && now - c.readyRefreshedAt < 1000) return;
  c.dirty = false;
  c.readyRefreshedAt = now;
  if (c.inventory == nullptr || c.inventory->gpus.empty()) return;
  const auto index = static_cast<size_t>(c.selectedCard);
  const GpuInfo& card = c.inventory->gpus[index];
  ReadyModel model;
  model.vendor = static_cast<int32_t>(card.ctx.props.vendor);
  model.title = cardDisplayName(card.ctx.props);
  model.subtitle = cardSubtitle(card.ctx.props, c.cardSpec);
  if (!c.labels.fault_labels.empty()) {
    std::string joined;
    for (const std::string& label : c.labels.fault_labels) joined += (joined.empty() ? "" : ", ") + label;
    char head[512];
    std::snprintf(head, sizeof head, tr("gui.ready.fault_head"), joined.c_str());
    model.faultHead = head;
  }
  std::optional<CardConformance> conformance;
  const auto found = c.conformance.find(c.selectedCard);
  if (found != c.conformance.end()) conformance = found->second;
  model.specRows = specSheetRows(card, index < c.hostsPerCard.size() ? c.hostsPerCard[index] : c.inventory->host,
                                 c.cardSpec, conformance);
  model.selected = c.selectedProfile;
  model.hasSpec = true;
  model.spec = c.cardSpec;
  // An unchanged model is not handed over again, so the view does not flicker once a second.
  const ReadyModel& shown = c.readyView->model();
  if (shown.title == model.title && shown.subtitle == model.subtitle && shown.faultHead == model.faultHead &&
      shown.selected == model.selected && shown.specRows.size() == model.specRows.size() &&
      std::equal(shown.specRows.begin(), shown.specRows.end(), model.specRows.begin(),
                 [](const SpecRow& a, const SpecRow& b) { return a.label == b.label && a.value == b.value; })) {
    return;
  }
  c.readyView->apply(std::move(model));
}

}  // namespace xk::gui
