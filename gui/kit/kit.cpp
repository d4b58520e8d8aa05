#include "gui/kit/kit.h"

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>

namespace xk::gui {

Fl_Color toColor(int32_t rgb) {
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (r == 0 && g == 0 && b == 0) return FL_BLACK;
  return fl_rgb_color(static_cast<uchar>(r), static_cast<uchar>(g), static_cast<uchar>(b));
}

int32_t mixRgb(int32_t a, int32_t b, double t) {
  int32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double v = ((a >> shift) & 0xFF) * t + ((b >> shift) & 0xFF) * (1.0 - t);
    const int c = std::clamp(static_cast<int>(std::lround(v)), 0, 255);
    out |= c << shift;
  }
  return out;
}

Fl_Color mixColor(int32_t a, int32_t b, double t) { return toColor(mixRgb(a, b, t)); }

void strokeRect(int x, int y, int w, int h, int32_t rgb) {
  if (w <= 0 || h <= 0) return;
  fl_color(toColor(rgb));
  fl_rect(x, y, w, h);
}

void hLine(int x, int y, int length, int32_t rgb) {
  if (length <= 0) return;
  fl_color(toColor(rgb));
  fl_xyline(x, y, x + length - 1);
}

void vLine(int x, int y, int length, int32_t rgb) {
  if (length <= 0) return;
  fl_color(toColor(rgb));
  fl_yxline(x, y, y + length - 1);
}

void fillRect(int x, int y, int w, int h, int32_t rgb) {
  if (w <= 0 || h <= 0) return;
  fl_rectf(x, y, w, h, toColor(rgb));
}

namespace {

// A menu item's radio mark: a disc of the colour given, ringed in the secondary text colour. The
// toolkit's round box is shaded for a light ground, and on the dark one its upper-left half
// vanished, so the mark looked cut off.
void flatRing(int x, int y, int w, int h, Fl_Color ground) {
  fl_color(ground);
  fl_pie(x, y, w, h, 0, 360);
  fl_color(toColor(kSecondaryText));
  fl_arc(x, y, w, h, 0, 360);
}

}  // namespace

void applyToolkitLook() {
  Fl::scheme("none");
  Fl::background(23, 25, 28);
  Fl::background2(28, 31, 34);
  Fl::foreground(233, 234, 237);
  Fl_Tooltip::color(toColor(kPanelGround));
  Fl_Tooltip::textcolor(toColor(kPrimaryText));
  Fl_Tooltip::font(faceFont(Face::MonoRegular));
  Fl_Tooltip::size(12);
  // The menu centres its dot by the box's insets: the ring keeps the toolkit's.
  Fl::set_boxtype(FL_ROUND_DOWN_BOX, flatRing, static_cast<uchar>(Fl::box_dx(FL_ROUND_DOWN_BOX)),
                  static_cast<uchar>(Fl::box_dy(FL_ROUND_DOWN_BOX)), static_cast<uchar>(Fl::box_dw(FL_ROUND_DOWN_BOX)),
                  static_cast<uchar>(Fl::box_dh(FL_ROUND_DOWN_BOX)));
}

void drawMarker(int shape, int x, int y, int size) {
  fl_color(toColor(kVendorMark));
  if (shape == 1) {
    fl_polygon(x, y + size, x + size, y + size, x + size / 2, y);
  } else {
    fl_rectf(x, y, size, size);
  }
}

}  // namespace xk::gui
