/*
 * Turns drawing calls into PDF content operators and records which glyphs each font needs. Fonts
 * are held in order of preference, and glyphFor walks that order for both measuring and drawing,
 * so textWidth agrees with what drawText returns. Drawing appends to one content string, which
 * finishPage moves to the list of finished pages. drawText also fills each font's usedGlyphs,
 * which writePdfFile reads by CID, so the file is written after the drawing is done.
 */
#include "report/pdf/pdf_document.h"

#include <algorithm>
#include <charconv>

#include "report/pdf/bidi_text.h"

namespace xk {

namespace {

double advanceOf(const TrueTypeFont& font, uint16_t glyph) {
  const uint16_t units = glyph < font.advance.size() ? font.advance[glyph] : 0;
  return static_cast<double>(units) / font.unitsPerEm;
}

char hexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

}  // namespace

// std::to_chars ignores the locale, so 9.5 with 2 decimals gives "9.50" everywhere. A value whose
// digits do not fit the 64 bytes becomes "0".
std::string pdfNumber(double value, int decimals) {
  char text[64];
  auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return res.ec == std::errc() ? std::string(text, res.ptr) : std::string("0");
}

Result<PdfDocument> PdfDocument::create(std::string primary_font) {
  PdfDocument doc;
  TrueTypeFont font;
  if (!parseTrueTypeFont(std::move(primary_font), font)) {
    return makeError(FailureKind::unsupported, "font is unreadable or has no Unicode (format 4) character map");
  }
  doc.fonts.push_back(std::move(font));
  return doc;
}

void PdfDocument::addFont(std::string font_bytes) {
  TrueTypeFont font;
  if (parseTrueTypeFont(std::move(font_bytes), font)) fonts.push_back(std::move(font));
}

void PdfDocument::newPage(double width, double height) {
  pageWidth = width;
  pageHeight = height;
  content.clear();
}

void PdfDocument::finishPage() {
  pages.push_back(std::move(content));
  content.clear();
}

void PdfDocument::drawLine(double x1, double y1, double x2, double y2, double width, double grey) {
  content += pdfNumber(grey, 3) + " G " + pdfNumber(width, 2) + " w " + pdfNumber(x1, 2) + " " + pdfNumber(y1, 2) +
             " m " + pdfNumber(x2, 2) + " " + pdfNumber(y2, 2) + " l S\n";
}

void PdfDocument::drawRect(double x, double y, double width, double height, double grey, bool fill) {
  // q and Q confine the grey to this rectangle; without them, text drawn after a shaded box would
  // take on its shade.
  content += "q " + pdfNumber(grey, 3) + (fill ? " g " : " G ") + pdfNumber(x, 2) + " " + pdfNumber(y, 2) + " " +
             pdfNumber(width, 2) + " " + pdfNumber(height, 2) + (fill ? " re f Q\n" : " re S Q\n");
}

GlyphRef PdfDocument::glyphFor(uint32_t code_point) const {
  for (size_t i = 0; i < fonts.size(); ++i) {
    // Glyph 0 means the font lacks the character, so the search goes on to the next font.
    if (uint16_t glyph = fonts[i].glyphOf(code_point)) return {i, glyph};
  }
  // A character mirrored for a right-to-left run that no font draws ("⦸" of "⊘") is drawn as the
  // character it mirrors rather than as "?".
  if (const uint32_t original = bidiMirror(code_point); original != code_point) {
    for (size_t i = 0; i < fonts.size(); ++i) {
      if (uint16_t glyph = fonts[i].glyphOf(original)) return {i, glyph};
    }
  }
  return {0, fonts.empty() ? uint16_t{0} : fonts[0].glyphOf('?')};
}

double PdfDocument::textWidth(double size, const std::string& text, ParagraphDirection direction) const {
  double width = 0;
  for (const DisplayChar& c : displayOrder(text, direction)) {
    const GlyphRef ref = glyphFor(c.shown);
    if (ref.font < fonts.size()) width += advanceOf(fonts[ref.font], ref.glyph) * size;
  }
  return width;
}

double PdfDocument::drawText(double x, double y, double size, const std::string& text, bool bold,
                             ParagraphDirection direction) {
  if (fonts.empty()) return 0;
  const std::vector<DisplayChar> chars = displayOrder(text, direction);
  // The rendering mode outlives ET, so plain runs must set 0 Tr themselves after a bold one. The
  // bold stroke is 3% of the size but at least 0.3: size 16 gives 0.48, size 8 gives 0.30 rather
  // than 0.24.
  const std::string rendering =
      bold ? "2 Tr 0 G " + pdfNumber(std::max(0.03 * size, 0.3), 2) + " w " : std::string("0 Tr ");
  double pen = x;
  size_t i = 0;
  while (i < chars.size()) {
    // Each pass emits one text object for the longest stretch that a single font draws, because Tf
    // selects one font for the whole string.
    const uint64_t font_index = glyphFor(chars[i].shown).font;
    TrueTypeFont& font = fonts[font_index];
    std::string hex;
    double run_width = 0;
    for (; i < chars.size(); ++i) {
      const GlyphRef ref = glyphFor(chars[i].shown);
      if (ref.font != font_index) break;
      // A glyph drawn for a mirrored bracket has a CID of its own, whose text is the bracket typed.
      const bool mirrored = chars[i].typed != chars[i].shown;
      std::map<uint16_t, uint16_t>& cids = mirrored ? font.cidOfMirroredGlyph : font.cidOfGlyph;
      uint16_t cid;
      auto known = cids.find(ref.glyph);
      if (known != cids.end()) {
        cid = known->second;
      } else {
        // CID 0 is kept for glyph 0, so the first glyph drawn gets CID 1. A glyph's position in
        // usedGlyphs is its CID, so entries must not be reordered or removed: "ABA" in a fresh
        // font is written as 000100020001.
        if (font.usedGlyphs.empty()) font.usedGlyphs.push_back({0, 0});
        cid = static_cast<uint16_t>(font.usedGlyphs.size());
        font.usedGlyphs.push_back({ref.glyph, chars[i].typed});
        cids[ref.glyph] = cid;
      }
      for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(hexDigit(cid >> shift));
      run_width += advanceOf(font, ref.glyph) * size;
    }
    content += "BT /F" + std::to_string(font_index + 1) + " " + pdfNumber(size, 2) + " Tf " + pdfNumber(pen, 2) + " " +
               pdfNumber(y, 2) + " Td " + rendering + "<" + hex + "> Tj ET\n";
    pen += run_width;
  }
  return pen - x;
}

}  // namespace xk
