// DsText, DsQr and ScrollColumn.
#include "gui/kit/form_widgets.h"

#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>

namespace xk::gui {

// --- DsText

DsText::DsText(int x, int y, int w, int32_t style, std::string text, std::string detail)
    : Fl_Widget(x, y, w, 0), m_style(style), m_text(std::move(text)), m_detail(std::move(detail)) {
  box(FL_NO_BOX);
  // The wrapped height depends on the width and the text, both already set by the initialisers, so
  // the widget starts at its final height.
  size(w, layout(false));
}

void DsText::setText(std::string text) {
  m_text = std::move(text);
  // The new text may wrap to a different number of lines. Only this widget is resized; neighbours
  // below it stay put until the owner moves them.
  resize(x(), y(), w(), layout(false));
  repaint(this);
}

// Measuring and drawing share this one routine, so the height given to the widget matches what is
// painted. Empty text takes no height, even when there is a detail.
int DsText::layout(bool draw) {
  if (m_text.empty()) return 0;
  const int X = x(), Y = y(), W = w();
  switch (m_style) {
    case Caps: return wrapCaps(m_text, X, Y, W, kMutedText, draw) + 4;
    case Hint:
      return wrapRuns({{m_text, Face::MonoRegular, active_r() ? kSecondaryText : kMutedText}}, X, Y, W, 12, 20, draw);
    case Error: return wrapRuns({{m_text, Face::MonoRegular, kError}}, X, Y, W, 12, 18, draw);
    case Small:
      return wrapRuns(markupRuns(m_text, Face::MonoRegular, kSecondaryText, Face::MonoMedium, kPrimaryText), X, Y, W,
                      12, 18, draw);
    case BoxedNote: {
      // The text is inset 16 px at each side and 12 px above and below: two lines give 2 * 18 + 24
      // = 60. The frame comes after the text because its height is known only then.
      const int height =
          wrapRuns(markupRuns(m_text, Face::MonoRegular, kSecondaryText, Face::MonoMedium, kPrimaryText), X + 16,
                   Y + 12, W - 32, 12, 18, draw) +
          24;
      if (draw) strokeRect(X, Y, W, height, kRule);
      return height;
    }
    case Term: {
      if (draw) hLine(X, Y, W, kRule);
      // The two added spaces part the term from its detail, which follows on the same line. One
      // line under the top rule takes 20 + 13 = 33 px.
      return wrapRuns({{m_text + "  ", Face::MonoMedium, kBrightText}, {m_detail, Face::MonoRegular, kMutedText}}, X,
                      Y + 13, W, 12, 20, draw) +
             13;
    }
    case Body:
      return wrapRuns(markupRuns(m_text, Face::MonoRegular, kBodyText, Face::MonoBold, kBrightText), X, Y, W, 14, 23,
                      draw);
    default: return 0;
  }
}

void DsText::draw() {
  if (m_text.empty()) return;
  // Without a box nothing else clears the old pixels, so the parent's ground is painted first.
  fl_rectf(x(), y(), w(), h(), parentGround(this));
  layout(true);
}

// --- DsQr

DsQr::DsQr(int x, int y, int side, QrMatrix matrix)
    : Fl_Widget(x, y, side, side), m_size(matrix.size), m_modules(std::move(matrix.modules)) {
  box(FL_NO_BOX);
}

void DsQr::draw() {
  fl_rectf(x(), y(), w(), h(), parentGround(this));
  if (m_size <= 0) return;
  // Whole-pixel cells keep the modules equal in size, and what is left over is split as margin. A
  // side of 200 with 33 modules gives cells of 6, a code 198 wide and 1 px on each side.
  const int cell = std::max(1, std::min(w(), h()) / m_size);
  const int side = m_size * cell;
  const int left = x() + (w() - side) / 2, top = y() + (h() - side) / 2;
  fillRect(left, top, side, side, kBrightText);
  fl_color(toColor(kWindowGround));
  for (int row = 0; row < m_size; ++row) {
    for (int col = 0; col < m_size; ++col) {
      if (m_modules[static_cast<size_t>(row) * static_cast<size_t>(m_size) + static_cast<size_t>(col)] != 0) {
        fl_rectf(left + col * cell, top + row * cell, cell, cell);
      }
    }
  }
}

// --- ScrollColumn

ScrollColumn::ScrollColumn(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  box(FL_NO_BOX);
  // With no resizable child, FLTK does not stretch the children when the group changes size; clamp
  // sets the content's geometry instead.
  resizable(nullptr);
}

void ScrollColumn::clamp() {
  // The outer max settles content shorter than the view: content 300 in a view of 400 gives a
  // limit of -100, so the offset becomes 0. Content 1000 allows offsets up to 600.
  m_offset = std::max(0, std::min(m_offset, m_content - h()));
  if (children() > 0) {
    Fl_Widget* content = child(0);
    content->resize(x(), y() - m_offset, content->w(), std::max(h(), m_content));
  }
}

// Unlike setOffset, this does not ask for a repaint.
void ScrollColumn::setContentHeight(int height) {
  m_content = height;
  clamp();
}

void ScrollColumn::setOffset(int offset) {
  m_offset = offset;
  clamp();
  repaint(this);
}

void ScrollColumn::draw() {
  fl_push_clip(x(), y(), w(), h());
  fl_rectf(x(), y(), w(), h(), parentGround(this));
  draw_children();
  if (m_content > h()) {
    // The thumb is in proportion to the visible share, at least 24 px long, with 4 px kept free at
    // both ends. For a view of 400 and content of 1000 it is 400 * 392 / 1000 = 156 long; at
    // offset 600 it starts at 4 + 236 = 240 and ends at 396.
    const int length = std::max(24, h() * (h() - 8) / m_content);
    const int top = y() + 4 + (h() - length - 8) * m_offset / (m_content - h());
    fillRect(x() + w() - 8, top, 4, length, kStrongBorder);
  }
  fl_pop_clip();
}

int ScrollColumn::handle(int event) {
  // The wheel is consumed whenever the content overflows, even at either end. Otherwise the event
  // goes to the children as usual.
  if (event == FL_MOUSEWHEEL && m_content > h() && Fl::event_dy() != 0) {
    m_offset += 78 * Fl::event_dy();
    clamp();
    repaint(this);
    return 1;
  }
  return Fl_Group::handle(event);
}

}  // namespace xk::gui
