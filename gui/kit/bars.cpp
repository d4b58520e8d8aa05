/*
 * Draws the window's top bar and journal bar and places the buttons in them. Both bars work out
 * child positions from the buttons' preferred widths, so a changed label calls for a new layout as
 * well as a redraw. The top bar takes its whole state from one model through update, while the
 * journal bar is fed by setLine and setExpanded. Both paint their own ground and rules before
 * their children.
 */
#include "gui/kit/bars.h"

#include "core/texts.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/text_draw.h"

#include <FL/fl_draw.H>

#include <algorithm>

namespace xk::gui {

// --- TopBar

TopBar::TopBar(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  box(FL_NO_BOX);
  color(toColor(kWindowGround));
  // Without a resizable child the group does not stretch its buttons; the sizes given here are
  // placeholders until layout runs.
  resizable(nullptr);
  picker = new DsButton(x, y, 10, 10, DsButton::Picker);
  faultLabel = new DsButton(x, y, 10, 10, DsButton::Toolbar);
  faultLabel->icon = Tag;
  faultLabel->hasIcon = true;
  faultLabel->tooltip(tr("gui.top.fault_label"));
  faultLabel->hide();
  storage = new DsButton(x, y, 10, 10, DsButton::Toolbar);
  more = new DsButton(x, y, 40, 40, DsButton::IconOnly);
  more->icon = More;
  more->hasIcon = true;
  more->tooltip(tr("gui.top.more"));
  run = new DsButton(x, y, 10, 10, DsButton::Secondary);
  end();
}

void TopBar::resize(int x, int y, int w, int h) {
  // Calls the base widget's resize, not Fl_Group's, which would move the children by its own rules
  // before layout places them.
  Fl_Widget::resize(x, y, w, h);
  layout();
}

// Works from the right edge inwards. For a bar at x 0, 1200 wide, with a run button of 120, r is
// 1056; the menu button spans 1004 to 1044 and the storage button ends at 992, which leaves gaps
// of 12.
void TopBar::layout() {
  const int X = x(), Y = y(), W = w(), H = h();
  const int runHeight = scaled(14, 1.65) + 18;
  const int runWidth = run->preferredWidth();
  const int r = X + W - 24 - runWidth;
  run->resize(r, Y + (H - runHeight) / 2, runWidth, runHeight);
  more->resize(r - 52, Y + (H - 40) / 2, 40, 40);
  const int toolHeight = scaled(12, 1.65) + 18;
  const int storageWidth = storage->preferredWidth();
  const int storageLeft = r - 64 - storageWidth;
  storage->resize(storageLeft, Y + (H - toolHeight) / 2, storageWidth, toolHeight);
  int leftmost = storageLeft;
  if (faultLabel->visible()) {
    const int labelWidth = faultLabel->preferredWidth();
    const int labelLeft = storageLeft - 12 - labelWidth;
    faultLabel->resize(labelLeft, Y + (H - toolHeight) / 2, labelWidth, toolHeight);
    leftmost = labelLeft;
  }
  m_wordmarkWidth = 124;
  const int pickerLeft = X + 181;
  // The picker gets what is left between its fixed start and the leftmost tool button, less a gap
  // of 12. In a narrow bar that goes below zero, so it is held at 0.
  const int pickerWidth = std::max(0, std::min(picker->preferredWidth(), leftmost - 12 - pickerLeft));
  picker->resize(pickerLeft, Y + (H - runHeight) / 2, pickerWidth, runHeight);
}

void TopBar::update(const TopBarModel& model) {
  picker->marker = model.marker;
  picker->label = model.pickerLabel;
  picker->detail = model.pickerDetail;
  picker->locked = model.locked;
  storage->label = model.storageLabel;
  storage->icon = model.storageLocal ? HardDrive : CloudUpload;
  storage->hasIcon = true;
  // While a check runs the storage button cannot be pressed, but it still shows where results go.
  if (model.locked) {
    storage->deactivate();
  } else {
    storage->activate();
  }
  if (!model.faultLabel.empty()) {
    // The text is shortened to an eighth of the bar before the tags go round it, so the cut cannot
    // fall inside a tag.
    faultLabel->label = "<b>" + ellipsize(model.faultLabel, Face::MonoMedium, 12, w() / 8) + "</b>";
    faultLabel->show();
  } else {
    faultLabel->hide();
  }
  struct RunLook {
    DsButton::Kind kind;
    const char* key;
    int32_t icon;  // -1: none
    bool active;
  };
  // Indexed by runState, so the rows must keep the order of RunButtonState. The table is static
  // and holds keys, not texts, so tr runs at each update.
  static const RunLook looks[] = {
      {DsButton::Primary, "picker.start", Play, true},
      {DsButton::Secondary, "gui.top.stop", Stop, true},
      {DsButton::Secondary, "picker.stopping", -1, false},
      {DsButton::Secondary, "gui.top.new_check", Restart, true},
  };
  if (model.runState >= 0 && model.runState < 4) {
    const RunLook& look = looks[model.runState];
    run->kind = look.kind;
    run->label = tr(look.key);
    run->hasIcon = look.icon >= 0;
    if (look.icon >= 0) run->icon = look.icon;
    if (look.active) {
      run->activate();
    } else {
      run->deactivate();
    }
  } else {
    // A state outside the table keeps the button's last look and merely makes it pressable.
    run->activate();
  }
  // The run button's hover belongs to its old look.
  if (!run->active_r()) run->hover = false;
  // Runs after all labels and icons are set, because they decide the preferred widths.
  layout();
  redraw();
}

void TopBar::draw() {
  const int X = x(), Y = y(), W = w(), H = h();
  fillRect(X, Y, W, H, kWindowGround);
  hLine(X, Y + H - 1, W, kRule);
  drawWordmark(X + 24, Y + (H - 14) / 2, 14);
  vLine(X + m_wordmarkWidth + 44, Y + 12, H - 24, kRule);
  draw_children();
}

// --- JournalBar

JournalBar::JournalBar(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  box(FL_NO_BOX);
  color(toColor(kDeepGround));
  resizable(nullptr);
  toggle = new DsButton(x, y, 10, h, DsButton::MenuRow);
  toggle->label = tr("gui.journal.show");
  toggle->icon = ChevronUp;
  toggle->hasIcon = true;
  toggle->iconTrailing = true;
  end();
  placeToggle();
}

void JournalBar::placeToggle() {
  const int preferred = toggle->preferredWidth();
  // The button is 20 wider than it asks for and ends 12 short of the bar's right edge: 32 less 20.
  toggle->resize(x() + w() - preferred - 32, y(), preferred + 20, h());
}

void JournalBar::resize(int x, int y, int w, int h) {
  Fl_Widget::resize(x, y, w, h);
  placeToggle();
}

void JournalBar::setLine(std::string time, std::string text) {
  m_time = std::move(time);
  m_line = std::move(text);
  redraw();
}

void JournalBar::setExpanded(bool expanded) {
  toggle->label = tr(expanded ? "gui.journal.hide" : "gui.journal.show");
  toggle->icon = expanded ? ChevronDown : ChevronUp;
  toggle->hasIcon = true;
  // The two labels can differ in length, so the button is placed again to keep its right edge
  // fixed.
  placeToggle();
  redraw();
}

void JournalBar::draw() {
  const int X = x(), Y = y(), W = w(), H = h();
  fillRect(X, Y, W, H, kDeepGround);
  hLine(X, Y, W, kRule);
  drawIcon(Terminal, X + 24, Y + (H - 12) / 2, 12, kSecondaryText);
  const int baseline = centeredBaseline(Y, H, Face::MonoRegular, 12);
  int t = X + 52;
  // The drawn width of the time moves the start of the line along; without a time the line starts
  // right at 52.
  if (!m_time.empty()) t += drawText(m_time, t, baseline, Face::MonoRegular, 12, kMutedText) + 12;
  // Shortened to end 16 px before the button, so a long line does not run under it.
  drawText(ellipsize(m_line, Face::MonoRegular, 12, toggle->x() - t - 16), t, baseline, Face::MonoRegular, 12,
           kSecondaryText);
  draw_children();
}

}  // namespace xk::gui
