// The PDF being built: its fonts, the content of the page being drawn, the finished pages. Three
// drawing operations (a stroked line, a rectangle, a run of text) and text measurement; text is
// drawn with TrueType subsets embedded as Type 0 / CIDFontType2 fonts with Identity-H encoding and
// a ToUnicode map, right-to-left text in display order and Arabic shaped. `writePdfFile` gives the
// bytes of an uncompressed PDF 1.7 file.
//
// Geometry is in points with the origin at the bottom left; grey levels run from 0 (black) to 1
// (white). Numbers in the content are written in the C locale whatever the process's locale is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "report/pdf/bidi_text.h"
#include "report/pdf/truetype_font.h"

namespace xk {

struct GlyphRef {
  uint64_t font = 0;  // index into PdfDocument::fonts
  uint16_t glyph = 0;
};

class PdfDocument {
 public:
  // Fails {unsupported, "font is unreadable or has no Unicode (format 4) character map"} when the
  // primary font does not parse.
  static Result<PdfDocument> create(std::string primary_font);
  // Appends a fallback font; one that does not parse is dropped silently.
  void addFont(std::string font_bytes);
  // Adds the CJK fallback font shipped with the resources when it is there and parses.
  void addCjkFallbackFont();

  // Sets the page size and empties the content; call finishPage first to keep the previous page.
  void newPage(double width, double height);
  void finishPage();

  void drawLine(double x1, double y1, double x2, double y2, double width, double grey);
  void drawRect(double x, double y, double width, double height, double grey, bool fill);
  // Draws UTF-8 text with its first character's origin at (x, baseline y); returns its advance in
  // points. Bold is the same font filled and stroked.
  // The direction is the paragraph's the text belongs to (see displayOrder).
  double drawText(double x, double y, double size, const std::string& text, bool bold,
                  ParagraphDirection direction = ParagraphDirection::automatic);
  // What drawText would return, registering nothing.
  double textWidth(double size, const std::string& text,
                   ParagraphDirection direction = ParagraphDirection::automatic) const;
  // The first font mapping the code point; else the primary font's "?" (glyph 0 when it has none).
  GlyphRef glyphFor(uint32_t code_point) const;

  std::vector<TrueTypeFont> fonts;
  std::string content;
  std::vector<std::string> pages;
  double pageWidth = 595;
  double pageHeight = 842;
};

// The bytes of the whole file; call once after the last finishPage.
std::string writePdfFile(const PdfDocument& doc);

// Fixed-point text of a number in the C locale ("%.Nf").
std::string pdfNumber(double value, int decimals);

}  // namespace xk
