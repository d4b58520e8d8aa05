// The desktop look: the palette as 0xRRGGBB integers, the six type faces, the line-height rule and
// the drawing primitives every widget of the kit and every view draws with. Colours stay 24-bit
// integers until the moment of drawing.
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <string>

namespace xk::gui {

// The palette.
inline constexpr int32_t kDeepGround = 0x0F1113;
inline constexpr int32_t kWindowGround = 0x17191C;
inline constexpr int32_t kPanelGround = 0x1C1F22;
inline constexpr int32_t kRule = 0x2E3238;
inline constexpr int32_t kStrongBorder = 0x3B4046;
inline constexpr int32_t kMutedText = 0x6C7077;
inline constexpr int32_t kSecondaryText = 0x9DA0A7;
inline constexpr int32_t kBodyText = 0xDBDCDE;
inline constexpr int32_t kPrimaryText = 0xE9EAED;
inline constexpr int32_t kBrightText = 0xF4F5F6;
inline constexpr int32_t kAccent = 0xA0D45B;
inline constexpr int32_t kLinkHover = 0xC9E697;
inline constexpr int32_t kHoverFill = 0xFF7F00;
inline constexpr int32_t kVendorMark = 0x1BB8E0;
inline constexpr int32_t kError = 0xE5382B;
inline constexpr int32_t kWarning = 0xFFC400;

// The width of a view's right-hand column: the ready and result views' side panel, the running
// view's card column.
inline constexpr int kSideColumnWidth = 416;

// The six faces text is drawn in.
enum class Face : int32_t { MonoRegular = 0, MonoMedium = 1, MonoBold = 2, SansSemiBold = 3, SansBold = 4, SansExtraBold = 5 };
inline constexpr int kFaceCount = 6;

// The toolkit colour of 0xRRGGBB; 0 is the toolkit's own black.
Fl_Color toColor(int32_t rgb);
// a * t + b * (1 - t) per channel, clamped and rounded.
Fl_Color mixColor(int32_t a, int32_t b, double t);
// The same blend as 0xRRGGBB (what a probe reads back).
int32_t mixRgb(int32_t a, int32_t b, double t);

void strokeRect(int x, int y, int w, int h, int32_t rgb);
void hLine(int x, int y, int length, int32_t rgb);  // x .. x + length - 1
void vLine(int x, int y, int length, int32_t rgb);  // y .. y + length - 1
void fillRect(int x, int y, int w, int h, int32_t rgb);
// A card's vendor mark in the vendor colour: shape 1 (AMD) a filled upward triangle, else a square.
void drawMarker(int shape, int x, int y, int size);

inline int scaled(double v, double f) { return static_cast<int>(__builtin_lround(v * f)); }
inline int lineHeight(int size) { return scaled(size, 1.65); }
inline int inputRowHeight() { return scaled(12, 1.65) + 10; }
inline int buttonRowHeight() { return scaled(14, 1.65) + 26; }

// The toolkit font a face is drawn in: a built-in font until registerFonts replaces it.
Fl_Font faceFont(Face face);

// Loads the six faces from "fonts/" of the resource folder for this process only, when the
// language is one of en, es, pt, ru, vi; any other language keeps the built-in fonts and opens no
// font file. Returns how many faces were registered. Runs once, before any window is shown.
int registerFonts(const std::string& language);

// The toolkit font of wide (CJK) characters, which none of the faces holds: the report's CJK
// fallback font of the resource folder, added for this process on first use; -1 without it.
Fl_Font cjkFallbackFont();

// The font file a registered face was loaded from ("" for a built-in face).
std::string faceFile(Face face);

// The toolkit's own drawing in the kit's look, for what the kit does not draw itself (pop-up
// menus, tooltips): the grounds and text colour, the tooltip's face, and the radio mark of a menu
// item as a flat ring. Once, before any window is shown.
void applyToolkitLook();

}  // namespace xk::gui
