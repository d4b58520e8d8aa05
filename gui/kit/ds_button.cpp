/*
 * Measures and paints seven kinds of button and tracks the pointer over them, leaving presses and
 * callbacks to the toolkit's button. preferredWidth() gives the width at which label, icon and
 * detail fit, and draw() lays the same paddings out again inside whatever size the widget really
 * has. The two share no layout code, so a spacing changed in one has to be changed in the other.
 * handle() keeps the hover flag that the paint methods turn into colours.
 */
#include "gui/kit/ds_button.h"

#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace xk::gui {
namespace {

// Shared by measuring and painting, as a label drawn with another tracking than it was measured
// with would sit off centre.
constexpr double kLabelTracking = 0.04;

}  // namespace

DsButton::DsButton(int x, int y, int w, int h, Kind k) : Fl_Button(x, y, w, h), kind(k) {
  box(FL_NO_BOX);
  clear_visible_focus();
}

int DsButton::typeSize() const {
  switch (kind) {
    case Toolbar:
    case Link: return 12;
    case IconOnly: return 16;
    default: return 14;
  }
}

int DsButton::preferredWidth() const {
  // Room the icon adds: 12 px and a gap of 8 for Toolbar, 14 and 12 for the kinds with 14 px text.
  // A 60 px Toolbar label with an icon gives 60 + 20 + 26 = 106; drawToolbar() runs it from 33 to
  // 93, which leaves 13 px at the right.
  const int i = hasIcon ? (kind == Toolbar ? 20 : (typeSize() == 14 ? 26 : 0)) : 0;
  switch (kind) {
    case Primary:
      return runsWidth(markupRuns(label, Face::MonoBold, 0, Face::MonoBold, 0), 14, kLabelTracking) + i + 48;
    case Secondary:
      return runsWidth(markupRuns(label, Face::MonoMedium, 0, Face::MonoMedium, 0), 14, kLabelTracking) + i +
             (wide ? 50 : 34);
    case Toolbar:
      return runsWidth(markupRuns(label, Face::MonoRegular, 0, Face::MonoMedium, 0), 12, 0.0) + i + 26;
    case IconOnly: return 40;
    case MenuRow:
      return i + textWidth(label, Face::MonoRegular, 14) +
             (detail.empty() ? 24 : textWidth(detail, Face::MonoRegular, 12) + 36);
    // The 84 px are what drawPicker() takes: 33 before the label when there is a mark, 24 of gaps
    // and 27 from the end icon's left edge to the border.
    case Picker: return textWidth(label, Face::MonoMedium, 14) + textWidth(detail, Face::MonoRegular, 12) + 84;
    case Link: return textWidth(label, Face::MonoRegular, 12);
  }
  return 0;
}

int DsButton::handle(int event) {
  if (event == FL_ENTER) {
    if (active_r()) hover = true;
    redraw();
  } else if (event == FL_LEAVE) {
    hover = false;
    redraw();
  }
  return Fl_Button::handle(event);
}

// Primary and Secondary: label runs and icon centred as one block.
void DsButton::drawCentred(int32_t colour, Face face) {
  const std::vector<TextRun> runs = markupRuns(label, face, colour, face, colour);
  const int labelWidth = runsWidth(runs, 14, kLabelTracking);
  const int iconRoom = hasIcon ? 26 : 0;
  int start = x() + (w() - labelWidth - iconRoom) / 2;
  const int iconTop = y() + (h() - 14) / 2;
  // Secondary has its icon before the label, Primary after it. In a width of 200, a 100 px label
  // and its icon start at 37: Secondary's label then begins at 63, Primary's at 37 with the icon
  // at 149.
  if (kind == Secondary && hasIcon) {
    drawIcon(icon, start, iconTop, 14, colour);
    start += 26;
  }
  const int end = drawRunsLine(runs, start, y(), h(), 14, kLabelTracking);
  if (kind == Primary && hasIcon) drawIcon(icon, end + 12, iconTop, 14, colour);
}

void DsButton::drawToolbar() {
  const bool active = active_r();
  const int32_t c = active ? (hover ? kPrimaryText : kSecondaryText) : kMutedText;
  strokeRect(x(), y(), w(), h(), hover ? kStrongBorder : kRule);
  int start = x() + 13;
  if (hasIcon) {
    drawIcon(icon, x() + 13, y() + (h() - 12) / 2, 12, c);
    start = x() + 33;
  }
  drawRunsLine(markupRuns(label, Face::MonoRegular, c, Face::MonoMedium, active ? kPrimaryText : kSecondaryText),
               start, y(), h(), 12, 0.0);
}

void DsButton::drawMenuRow() {
  if (hover) fillRect(x(), y(), w(), h(), kRule);
  const bool leading = hasIcon && !iconTrailing;
  const int start = leading ? x() + 38 : x() + 12;
  if (leading) drawIcon(icon, x() + 12, y() + (h() - 14) / 2, 14, kSecondaryText);
  const int labelEnd =
      start + drawText(label, start, centeredBaseline(y(), h(), Face::MonoRegular, 14), Face::MonoRegular, 14,
                       kPrimaryText);
  if (hasIcon && iconTrailing) drawIcon(icon, labelEnd + 8, y() + (h() - 12) / 2, 12, kPrimaryText);
  if (!detail.empty()) {
    // At the preferred width this is exactly the detail's own width; a narrower row shortens the
    // detail, not the label.
    const std::string shown = ellipsize(detail, Face::MonoRegular, 12, x() + w() - labelEnd - 24);
    const int width = textWidth(shown, Face::MonoRegular, 12);
    drawText(shown, x() + w() - 12 - width, centeredBaseline(y(), h(), Face::MonoRegular, 12), Face::MonoRegular, 12,
             kMutedText);
  }
}

void DsButton::drawPicker() {
  strokeRect(x(), y(), w(), h(), locked ? kRule : (hover ? kSecondaryText : kStrongBorder));
  int t = x() + 13;
  if (marker != 3) {
    drawMarker(marker, t, y() + (h() - 8) / 2, 8);
    t += 20;
  }
  const int e = x() + w() - 14 - 13;
  const std::string shown = ellipsize(label, Face::MonoMedium, 14, e - t - 12);
  const int labelWidth =
      drawText(shown, t, centeredBaseline(y(), h(), Face::MonoMedium, 14), Face::MonoMedium, 14, kBrightText);
  // The label is served first. In a width of 300 with a mark and a 100 px label, t is 33 and e
  // 273, so the detail gets 273 - 133 - 24 = 116; at 16 or less it is dropped.
  const int room = e - (t + labelWidth) - 24;
  if (room > 16 && !detail.empty()) {
    drawText(ellipsize(detail, Face::MonoRegular, 12, room), t + labelWidth + 12,
             centeredBaseline(y(), h(), Face::MonoRegular, 12), Face::MonoRegular, 12, kSecondaryText);
  }
  if (marker != 3) drawIcon(locked ? Lock : ChevronDown, e, y() + (h() - 14) / 2, 14, kSecondaryText);
}

void DsButton::draw() {
  const bool active = active_r();
  // Each case has to end in break: a return would skip fl_pop_clip() and leave later widgets
  // clipped to this button.
  fl_push_clip(x(), y(), w(), h());
  switch (kind) {
    case Primary: {
      fl_rectf(x(), y(), w(), h(), active ? toColor(hover ? kHoverFill : kAccent) : mixColor(kAccent, kWindowGround, 0.45));
      drawCentred(kWindowGround, Face::MonoBold);
      break;
    }
    case Secondary: {
      const int32_t l = active ? (hover ? kHoverFill : kPrimaryText) : kSecondaryText;
      strokeRect(x(), y(), w(), h(), l);
      drawCentred(l, Face::MonoMedium);
      break;
    }
    case Toolbar: drawToolbar(); break;
    case IconOnly:
      if (hover) fillRect(x(), y(), w(), h(), kRule);
      drawIcon(icon, x() + (w() - 16) / 2, y() + (h() - 16) / 2, 16, hover ? kPrimaryText : kSecondaryText);
      break;
    case MenuRow: drawMenuRow(); break;
    case Picker: drawPicker(); break;
    case Link:
      drawText(label, x(), centeredBaseline(y(), h(), Face::MonoRegular, 12), Face::MonoRegular, 12,
               hover ? kLinkHover : kAccent);
      break;
  }
  fl_pop_clip();
}

}  // namespace xk::gui
