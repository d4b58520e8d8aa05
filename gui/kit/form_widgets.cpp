/*
 * Gives four toolkit controls (check box, disclosure row, text input and drop-down) the kit's
 * look. The toolkit base classes keep the values and do most of the event handling, while the
 * draw() overrides paint the whole control, focus mark included. The check box and the disclosure
 * wrap their text, so one layout() both measures it for the constructor and paints it for draw(),
 * which keeps height and drawing in step.
 */
#include "gui/kit/form_widgets.h"

#include "gui/kit/icons.h"
#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>

namespace xk::gui {

// Damages this rectangle of the window instead of the widget alone, so whatever lies behind the
// widget is painted again too; redraw() would mark just the widget.
void repaint(Fl_Widget* widget) { widget->damage(FL_DAMAGE_ALL, widget->x(), widget->y(), widget->w(), widget->h()); }

Fl_Color parentGround(const Fl_Widget* widget) {
  return widget->parent() != nullptr ? widget->parent()->color() : toColor(kWindowGround);
}

namespace {

void focusRing(int x, int y, int w, int h) {
  strokeRect(x, y, w, h, kAccent);
  strokeRect(x + 1, y + 1, w - 2, h - 2, kAccent);
}

void setCursor(Fl_Widget* widget, Fl_Cursor cursor) {
  // A widget that is not yet inside a window has no cursor to set.
  if (Fl_Window* window = widget->window()) window->cursor(cursor);
}

}  // namespace

// --- DsCheck

DsCheck::DsCheck(int x, int y, int w, std::string l, std::string d)
    : Fl_Check_Button(x, y, w, 24), label(std::move(l)), description(std::move(d)) {
  box(FL_NO_BOX);
  // The height follows from the wrapped text, so the width has to be final here; a later change of
  // width or text needs measuring again.
  size(w, layout(false));
}

int DsCheck::layout(bool draw) {
  const bool active = active_r();
  std::vector<TextRun> runs = {{label, Face::MonoRegular, active ? kPrimaryText : kMutedText}};
  if (!description.empty()) runs.push_back({" " + description, Face::MonoRegular, kMutedText});
  // Text starts after the 16 px box and a 12 px gap, with 4 px above and below: a text height of
  // 40 makes the row 48. The minimum of 24 still holds the box, which ends at 22.
  const int text = wrapRuns(runs, x() + 28, y() + 4, w() - 28, 12, 20, draw);
  return text < 17 ? 24 : text + 8;
}

void DsCheck::draw() {
  fl_rectf(x(), y(), w(), h(), parentGround(this));
  const bool active = active_r();
  const int bx = x(), by = y() + 6;
  if (value() != 0) {
    fillRect(bx, by, 16, 16, active ? kSecondaryText : kStrongBorder);
    fl_color(toColor(kWindowGround));
    fl_line_style(FL_SOLID | FL_CAP_ROUND | FL_JOIN_ROUND, 2);
    fl_begin_line();
    fl_vertex(bx + 4, by + 8);
    fl_vertex(bx + 7, by + 11);
    fl_vertex(bx + 12, by + 5);
    fl_end_line();
    // The line style is global drawing state, so it goes back to the default before anything else
    // is drawn.
    fl_line_style(0);
  } else {
    fillRect(bx, by, 16, 16, active ? kDeepGround : kPanelGround);
    strokeRect(bx, by, 16, 16, active ? kSecondaryText : kRule);
  }
  if (Fl::focus() == this) {
    strokeRect(bx - 2, by - 2, 20, 20, kAccent);
    strokeRect(bx - 1, by - 1, 18, 18, kAccent);
  }
  layout(true);
}

int DsCheck::handle(int event) {
  switch (event) {
    case FL_ENTER: setCursor(this, FL_CURSOR_HAND); break;
    case FL_LEAVE: setCursor(this, FL_CURSOR_DEFAULT); break;
    case FL_FOCUS:
    case FL_UNFOCUS: redraw(); break;
    default: break;
  }
  return Fl_Check_Button::handle(event);
}

// --- DsDisclosure

DsDisclosure::DsDisclosure(int x, int y, int w, std::string l)
    : Fl_Button(x, y, w, scaled(12, 1.65) + 13), label(std::move(l)) {
  box(FL_NO_BOX);
  clear_visible_focus();
  size(w, layout(false));
}

int DsDisclosure::layout(bool draw) {
  // The 20 px kept free on the right hold the 12 px chevron and a gap of 8. The chevron's top at
  // 17 centres it on the first 20 px line, which begins at 13.
  const int text = wrapRuns({{label, Face::MonoRegular, kSecondaryText}}, x(), y() + 13, w() - 20, 12, 20, draw);
  return 13 + std::max(text, 20);
}

void DsDisclosure::draw() {
  fl_rectf(x(), y(), w(), h(), parentGround(this));
  hLine(x(), y(), w(), kRule);
  layout(true);
  drawIcon(expanded ? ChevronDown : ChevronRight, x() + w() - 12, y() + 17, 12, kSecondaryText);
}

int DsDisclosure::handle(int event) {
  switch (event) {
    // Claiming the push is what makes the toolkit send the matching release here. The base class
    // sees neither event, so a mouse click changes expanded and not value().
    case FL_PUSH: return 1;
    case FL_RELEASE:
      if (Fl::event_inside(this)) {
        // Flipped before the callback, which can therefore read the new state. A release outside
        // the row cancels the click.
        expanded = !expanded;
        redraw();
        do_callback();
      }
      return 1;
    case FL_ENTER: setCursor(this, FL_CURSOR_HAND); return 1;
    case FL_LEAVE: setCursor(this, FL_CURSOR_DEFAULT); return 1;
    default: return Fl_Button::handle(event);
  }
}

// --- DsInput

DsInput::DsInput(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {
  box(FL_NO_BOX);
  color(toColor(kDeepGround));
  textfont(faceFont(Face::MonoRegular));
  textsize(12);
  textcolor(toColor(kPrimaryText));
  cursor_color(toColor(kPrimaryText));
  selection_color(toColor(kStrongBorder));
}

void DsInput::setError(bool error) {
  if (error == m_error) return;
  m_error = error;
  redraw();
}

void DsInput::draw() {
  // Partial redraws, such as those while typing, skip this fill; drawtext() then clears behind the
  // text with color(), which is why the constructor sets the same ground.
  if (damage() & FL_DAMAGE_ALL) fillRect(x(), y(), w(), h(), kDeepGround);
  // Focus wins over the error border, so a field marked as wrong shows it once the focus has left.
  if (Fl::focus() == this) {
    focusRing(x(), y(), w(), h());
  } else {
    const int32_t border = m_error ? kError : (active_r() ? kStrongBorder : kRule);
    strokeRect(x(), y(), w(), h(), border);
    strokeRect(x() + 1, y() + 1, w() - 2, h() - 2, kDeepGround);
  }
  Fl_Input_::drawtext(x() + 8, y() + 2, w() - 16, h() - 4);
}

int DsInput::handle(int event) {
  if (event == FL_FOCUS || event == FL_UNFOCUS) redraw();
  return Fl_Input::handle(event);
}

// --- DsSelect

DsSelect::DsSelect(int x, int y, int w, int h) : Fl_Choice(x, y, w, h) {
  box(FL_NO_BOX);
  down_box(FL_FLAT_BOX);
  color(toColor(kPanelGround));
  selection_color(toColor(kRule));
  textfont(faceFont(Face::MonoRegular));
  textsize(12);
  textcolor(toColor(kPrimaryText));
}

void DsSelect::setOptions(std::vector<std::string> options) {
  m_options = std::move(options);
  // The menu reads '&' as a shortcut mark, so it is doubled: "R&D" becomes "R&&D". draw() uses the
  // plain strings in m_options.
  m_escaped.clear();
  for (const std::string& option : m_options) {
    std::string escaped;
    for (char c : option) {
      escaped += c;
      if (c == '&') escaped += '&';
    }
    m_escaped.push_back(std::move(escaped));
  }
  // The items point into m_escaped and the menu points at m_items, so both must stay unchanged
  // until the next call, and the strings must be complete before their addresses are taken. The
  // extra blank item, with its null text, ends the list.
  m_items.assign(m_escaped.size() + 1, Fl_Menu_Item{});
  for (size_t i = 0; i < m_escaped.size(); ++i) {
    m_items[i].text = m_escaped[i].c_str();
    m_items[i].labelfont_ = faceFont(Face::MonoRegular);
    m_items[i].labelsize_ = 12;
    m_items[i].labelcolor_ = toColor(kPrimaryText);
  }
  menu(m_items.data());
  redraw();
}

void DsSelect::draw() {
  const bool active = active_r();
  fillRect(x(), y(), w(), h(), active ? kDeepGround : kPanelGround);
  const int index = value();
  // Nothing is drawn when no option is chosen (-1) or the list is empty.
  if (index >= 0 && static_cast<size_t>(index) < m_options.size()) {
    drawText(ellipsize(m_options[static_cast<size_t>(index)], Face::MonoRegular, 12, w() - 32), x() + 8,
             centeredBaseline(y(), h(), Face::MonoRegular, 12), Face::MonoRegular, 12,
             active ? kPrimaryText : kMutedText);
  }
  drawIcon(ChevronDown, x() + w() - 20, y() + (h() - 12) / 2, 12, active ? kSecondaryText : kMutedText);
  if (Fl::focus() == this) {
    focusRing(x(), y(), w(), h());
  } else {
    strokeRect(x(), y(), w(), h(), active ? kStrongBorder : kRule);
  }
}

int DsSelect::handle(int event) {
  if (event == FL_FOCUS || event == FL_UNFOCUS) redraw();
  return Fl_Choice::handle(event);
}

}  // namespace xk::gui
