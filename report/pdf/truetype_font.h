// TrueType fonts read far enough to map Unicode characters of the Basic Multilingual Plane to
// glyphs and measure them, and cut into subsets that hold only the glyphs a document used.
//
// Font files are outside input: every read is bounds-checked against the file (a field not wholly
// inside it reads as 0), so a damaged font parses with missing glyphs or is refused, and never
// makes a read outside its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace xk {

// A glyph a document drew: its position in `usedGlyphs` is its CID in the PDF and its glyph id in
// the subset font.
struct UsedGlyph {
  uint16_t glyph = 0;
  uint32_t codePoint = 0;  // the Unicode value it was first drawn for; 0 for none
};

struct TrueTypeFont {
  std::string data;
  // Dense: one glyph id per code point U+0000..U+FFFF, 0 = not mapped.
  std::unique_ptr<std::array<uint16_t, 65536>> glyphOfCodePoint;
  std::vector<uint16_t> advance;  // font units, one per glyph (one entry when numGlyphs is 0)
  uint16_t unitsPerEm = 1000;
  uint16_t numGlyphs = 0;
  int16_t ascender = 0, descender = 0;
  int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  uint64_t glyfOffset = 0, locaOffset = 0;  // 0 = table absent
  uint32_t glyfLength = 0;
  bool longLoca = false;
  std::vector<UsedGlyph> usedGlyphs;
  std::map<uint16_t, uint16_t> cidOfGlyph;  // every used glyph but the leading .notdef entry
  // Glyphs drawn for a mirrored bracket, under CIDs of their own (their text is the typed bracket).
  std::map<uint16_t, uint16_t> cidOfMirroredGlyph;

  // The table's offset in `data` (0 when absent); its directory length into *length when given.
  uint64_t findTable(const char tag[4], uint32_t* length = nullptr) const;
  // Big-endian reads; 0 when the bytes are not all inside `data`.
  uint16_t readU16(uint64_t offset) const;
  uint32_t readU32(uint64_t offset) const;
  // The glyph's bytes relative to glyfOffset; (0, 0) when it has none or its loca entries do not
  // describe a range inside the glyf table.
  std::pair<uint64_t, uint64_t> glyphRange(uint16_t glyph) const;
  // The glyph of a code point below U+10000; 0 when unmapped.
  uint16_t glyphOf(uint32_t code_point) const;
};

// Fills the font from the bytes; false when they are no usable font: shorter than 12 bytes, one of
// head, hhea, hmtx, maxp, cmap missing, or no format 4 cmap subtable on platform 3 (encoding 1 or
// 10, the last such record wins) or platform 0 (only when no platform 3 one came first).
bool parseTrueTypeFont(std::string bytes, TrueTypeFont& font);

// The font's PostScript name (name record 6, Windows Unicode or Macintosh Roman), cut to the
// characters a PDF name may hold unescaped (printable ASCII but the delimiters and '#') and to 63
// of them; empty when the font names none.
std::string postScriptName(const TrueTypeFont& font);
// A TrueType file of the glyf, head, hhea, hmtx, loca and maxp tables holding the font's used
// glyphs in CID order, the components of composite glyphs appended after them and renumbered.
// Empty when the font has no glyf or loca table or nothing was used.
std::string subsetTrueTypeFont(const TrueTypeFont& font);

void appendU16(std::string& out, uint16_t value);
void appendU32(std::string& out, uint32_t value);

}  // namespace xk
