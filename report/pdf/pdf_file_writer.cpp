// The file form of a PdfDocument: catalog, page tree, five objects per font drawn with, two per
// page, the cross-reference table and the trailer. Nothing is compressed.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "core/sha256.h"
#include "report/pdf/bidi_text.h"
#include "report/pdf/pdf_document.h"

namespace xk {

namespace {

std::string streamObject(const std::string& dict_extra, const std::string& bytes) {
  return "<< /Length " + std::to_string(bytes.size()) + dict_extra + " >>\nstream\n" + bytes + "\nendstream";
}

// A font metric in the PDF's 1000 units per em, truncated toward zero.
int perMille(double value, const TrueTypeFont& font) {
  return static_cast<int>(value * (1000.0 / font.unitsPerEm));
}

std::string hex4(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04" PRIX32, value);
  return text;
}

std::string toUnicodeMap(const TrueTypeFont& font) {
  std::string map =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::string> lines;
  for (size_t cid = 1; cid < font.usedGlyphs.size(); ++cid) {
    if (font.usedGlyphs[cid].codePoint == 0) continue;
    // An Arabic glyph is drawn as its presentation form and copied as the letters it shows. Text
    // is drawn in display order, and a reader of the page (pdftotext, a viewer's copy) turns a
    // right-to-left run back character by character, so a ligature's letters are given in the
    // order they are drawn: alef, then lam.
    std::vector<uint32_t> letters = arabicLetters(font.usedGlyphs[cid].codePoint);
    if (letters.size() > 1) std::reverse(letters.begin(), letters.end());
    std::string unicode;
    for (uint32_t cp : letters) {
      if (cp < 0x10000) {
        unicode += hex4(cp);
      } else {
        unicode += hex4(((cp - 0x10000) >> 10) + 0xD800) + hex4((cp & 0x3FF) + 0xDC00);
      }
    }
    lines.push_back("<" + hex4(static_cast<uint32_t>(cid)) + "> <" + unicode + ">\n");
  }
  for (size_t at = 0; at < lines.size(); at += 100) {
    const size_t count = std::min<size_t>(100, lines.size() - at);
    map += std::to_string(count) + " beginbfchar\n";
    for (size_t k = at; k < at + count; ++k) map += lines[k];
    map += "endbfchar\n";
  }
  map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
  return map;
}

// The name a font goes by in the file. A subset is named as readers expect one to be, a tag of six
// capital letters, '+' and the font's PostScript name; the tag is drawn from the glyphs it holds,
// so two subsets of one font in different documents differ, and the same document is the same
// file each time it is written. A font embedded whole keeps a plain name.
std::string embeddedFontName(const TrueTypeFont& font, size_t index, bool subset) {
  std::string name = postScriptName(font);
  if (name.empty()) name = "XK" + std::to_string(index);
  if (!subset) return "/" + name;
  std::string glyphs;
  for (const UsedGlyph& used : font.usedGlyphs) appendU16(glyphs, used.glyph);
  const std::array<uint8_t, 32> digest = sha256(glyphs + name);
  std::string tag;
  for (size_t i = 0; i < 6; ++i) tag += static_cast<char>('A' + digest[i] % 26);
  return "/" + tag + "+" + name;
}

}  // namespace

std::string writePdfFile(const PdfDocument& doc) {
  std::vector<std::string> objects(2);  // 1 catalog, 2 page tree: filled last
  auto add = [&](std::string text) {
    objects.push_back(std::move(text));
    return objects.size();
  };

  std::string font_resources;
  for (size_t index = 0; index < doc.fonts.size(); ++index) {
    const TrueTypeFont& font = doc.fonts[index];
    if (font.usedGlyphs.empty()) continue;
    std::string file = subsetTrueTypeFont(font);
    const bool subset = !file.empty();
    if (!subset) file = font.data;
    const std::string name = embeddedFontName(font, index, subset);
    const size_t file_obj = add(streamObject(" /Length1 " + std::to_string(file.size()), file));
    const size_t descriptor_obj = add(
        "<< /Type /FontDescriptor /FontName " + name + " /Flags 4 /FontBBox [" +
        std::to_string(perMille(font.xMin, font)) + " " + std::to_string(perMille(font.yMin, font)) + " " +
        std::to_string(perMille(font.xMax, font)) + " " + std::to_string(perMille(font.yMax, font)) +
        "] /ItalicAngle 0 /Ascent " + std::to_string(perMille(font.ascender, font)) + " /Descent " +
        std::to_string(perMille(font.descender, font)) + " /CapHeight " + std::to_string(perMille(font.ascender, font)) +
        " /StemV 80 /FontFile2 " + std::to_string(file_obj) + " 0 R >>");
    const size_t to_unicode_obj = add(streamObject("", toUnicodeMap(font)));
    std::string widths = "[";
    for (size_t cid = 0; cid < font.usedGlyphs.size(); ++cid) {
      const uint16_t glyph = font.usedGlyphs[cid].glyph;
      const double advance = glyph < font.advance.size() ? font.advance[glyph] : 0;
      widths += std::to_string(cid) + " [" + std::to_string(perMille(advance, font)) + "] ";
    }
    widths += "]";
    const size_t descendant_obj = add(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
        std::to_string(descriptor_obj) + " 0 R /CIDToGIDMap /Identity /W " + widths + " >>");
    const size_t type0_obj = add("<< /Type /Font /Subtype /Type0 /BaseFont " + name +
                                 " /Encoding /Identity-H /DescendantFonts [" + std::to_string(descendant_obj) +
                                 " 0 R] /ToUnicode " + std::to_string(to_unicode_obj) + " 0 R >>");
    font_resources += "/F" + std::to_string(index + 1) + " " + std::to_string(type0_obj) + " 0 R ";
  }

  std::string kids;
  for (const std::string& page : doc.pages) {
    const size_t content_obj = add(streamObject("", page));
    const size_t page_obj = add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdfNumber(doc.pageWidth, 2) + " " +
                                pdfNumber(doc.pageHeight, 2) + "] /Resources << /Font << " + font_resources +
                                ">> >> /Contents " + std::to_string(content_obj) + " 0 R >>");
    kids += std::to_string(page_obj) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Count " + std::to_string(doc.pages.size()) + " /Kids [" + kids + "] >>";

  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  offsets.reserve(objects.size());
  for (size_t n = 0; n < objects.size(); ++n) {
    offsets.push_back(out.size());
    out += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace xk
