/*
 * Parses a TrueType file held in memory into metrics, table offsets and a map from code points to
 * glyph ids, and reads the font's PostScript name. parseTrueTypeFont fills a local font and moves
 * it to the caller's at the very end, so a refused file leaves the caller's font as it was. Tables
 * are located through findTable, and their numbers go through readU16 and readU32, which give 0
 * past the end of the data. glyphRange and glyphOf answer from the fields the parse stored, so
 * they need a parsed font.
 */
#include "report/pdf/truetype_font.h"

#include <algorithm>
#include <cstring>

namespace xk {

namespace {

// Offsets inside the tables read here (bytes from each table's start).
constexpr uint64_t kHeadUnitsPerEm = 18, kHeadBox = 36, kHeadIndexToLocFormat = 50;
constexpr uint64_t kHheaAscender = 4, kHheaDescender = 6, kHheaNumberOfHMetrics = 34;
constexpr uint64_t kMaxpNumGlyphs = 4;

}  // namespace

// High byte first, the byte order of TrueType files: 0x1234 is appended as 0x12, 0x34.
void appendU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void appendU32(std::string& out, uint32_t value) {
  appendU16(out, static_cast<uint16_t>(value >> 16));
  appendU16(out, static_cast<uint16_t>(value & 0xFFFF));
}

uint16_t TrueTypeFont::readU16(uint64_t offset) const {
  // Subtracting from the size, instead of adding to the offset, cannot wrap for huge offsets. With
  // 10 bytes of data, offset 8 leaves 2 and is read, while offset 9 leaves 1 and gives 0.
  if (offset > data.size() || data.size() - offset < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t TrueTypeFont::readU32(uint64_t offset) const {
  // All four bytes are tested at once, so a field cut by the end of the file reads as 0 and not as
  // its high half alone.
  if (offset > data.size() || data.size() - offset < 4) return 0;
  return (static_cast<uint32_t>(readU16(offset)) << 16) | readU16(offset + 2);
}

// Walks the 16-byte directory records in file order, and the first matching tag wins. The returned
// offset is not checked against the file, which is left to the reads that use it. *length stays
// untouched when the tag is missing, so callers start it at 0.
uint64_t TrueTypeFont::findTable(const char tag[4], uint32_t* length) const {
  if (data.size() <= 5) return 0;
  const uint16_t num_tables = readU16(4);
  for (uint64_t i = 0; i < num_tables; ++i) {
    const uint64_t record = 12 + 16 * i;
    // memcmp reads the data directly, so the whole record must lie inside the file first.
    if (data.size() < record + 16) return 0;
    if (std::memcmp(data.data() + record, tag, 4) == 0) {
      if (length) *length = readU32(record + 12);
      return readU32(record + 8);
    }
  }
  return 0;
}

std::string postScriptName(const TrueTypeFont& font) {
  constexpr uint16_t kPostScriptNameId = 6;
  constexpr size_t kMaxNameLength = 63;
  uint32_t length = 0;
  const uint64_t table = font.findTable("name", &length);
  if (table == 0) return {};
  const uint16_t count = font.readU16(table + 2);
  // String offsets in the records count from this storage area, whose own offset counts from the
  // table's start.
  const uint64_t strings = table + font.readU16(table + 4);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t record = table + 6 + 12 * i;
    // The record count comes from the file and may exceed what the table's directory length has
    // room for.
    if (record + 12 > table + length) break;
    const uint16_t platform = font.readU16(record), encoding = font.readU16(record + 2);
    if (font.readU16(record + 6) != kPostScriptNameId) continue;
    const bool utf16 = platform == 3 && encoding == 1;
    if (!utf16 && !(platform == 1 && encoding == 0)) continue;
    const uint64_t start = strings + font.readU16(record + 10);
    const uint64_t end = start + font.readU16(record + 8);
    // This check also covers the direct font.data[at] access below, which has no bounds check of
    // its own.
    if (end > font.data.size()) continue;
    std::string name;
    for (uint64_t at = start; at < end && name.size() < kMaxNameLength; at += utf16 ? 2 : 1) {
      const uint32_t c = utf16 ? font.readU16(at) : static_cast<unsigned char>(font.data[at]);
      // The range test comes first because strchr narrows its argument to a char: U+0128 would
      // otherwise look like '('. It also keeps 0 from matching the list's terminator.
      if (c > 32 && c < 127 && std::strchr("()<>[]{}/%#", static_cast<int>(c)) == nullptr) name += static_cast<char>(c);
    }
    // A record whose characters were all dropped does not end the search; a later one may still
    // give a name.
    if (!name.empty()) return name;
  }
  return {};
}

std::pair<uint64_t, uint64_t> TrueTypeFont::glyphRange(uint16_t glyph) const {
  // The glyph count bounds the index, since the entry after the glyph's own is read too: its start
  // is where the next glyph begins.
  if (glyph >= numGlyphs || locaOffset == 0 || glyfOffset == 0) return {0, 0};
  uint64_t start, end;
  if (longLoca) {
    start = readU32(locaOffset + 4ull * glyph);
    end = readU32(locaOffset + 4ull * glyph + 4);
  } else {
    // Short entries hold half the offset: entries 50 and 80 describe bytes 100 to 160.
    start = 2ull * readU16(locaOffset + 2ull * glyph);
    end = 2ull * readU16(locaOffset + 2ull * glyph + 2);
  }
  // The range must lie inside the glyf table and inside the file itself.
  if (end > glyfLength || end < start || glyfOffset > data.size() || end > data.size() - glyfOffset) return {0, 0};
  return {start, end};
}

uint16_t TrueTypeFont::glyphOf(uint32_t code_point) const {
  return code_point < 65536 && glyphOfCodePoint ? (*glyphOfCodePoint)[code_point] : 0;
}

namespace {

// The chosen format 4 subtable's offset in the file, 0 when there is none.
uint64_t chooseCmapSubtable(const TrueTypeFont& font, uint64_t cmap) {
  const uint16_t records = font.readU16(cmap + 2);
  uint64_t chosen = 0;
  for (uint64_t i = 0; i < records; ++i) {
    const uint64_t record = cmap + 4 + 8 * i;
    if (record + 8 > font.data.size()) break;
    const uint16_t platform = font.readU16(record);
    const uint16_t encoding = font.readU16(record + 2);
    const uint64_t subtable = cmap + font.readU32(record + 4);
    // An offset outside the file reads as format 0 and is skipped here as well.
    if (font.readU16(subtable) != 4) continue;
    if (platform == 3 && (encoding == 1 || encoding == 10)) {
      chosen = subtable;
    } else if (platform == 0 && chosen == 0) {
      chosen = subtable;
    }
  }
  return chosen;
}

// Expands the subtable's segments into the dense table. The table must be allocated and numGlyphs
// set before the call, since ids are checked against it.
void fillCodePoints(TrueTypeFont& font, uint64_t sub) {
  auto& table = *font.glyphOfCodePoint;
  // Twice the segment count, which is also the byte length of each of the four parallel arrays.
  const uint64_t seg_x2 = font.readU16(sub + 6);
  // Segments whose four entries cannot lie inside the subtable's own length are damage (a
  // subtable never holds more segments than its length leaves room for): they are not walked.
  const uint64_t sub_length = font.readU16(sub + 2);
  // The 16 bytes are the header and the padding after the end codes, and each segment takes 8
  // more. A length of 48 gives (48 - 16) / 4 = 8, so at most 4 segments are walked.
  const uint64_t walked_x2 = std::min<uint64_t>(seg_x2, sub_length > 16 ? (sub_length - 16) / 4 : 0);
  // The array positions use the stated segment count, not the walked one, because that is how the
  // arrays are laid out.
  const uint64_t end_codes = sub + 14, start_codes = sub + 16 + seg_x2, deltas = sub + 16 + 2 * seg_x2,
                 range_offsets = sub + 16 + 3 * seg_x2;
  for (uint64_t i = 0; 2 * i + 1 < walked_x2; ++i) {
    const uint32_t end = font.readU16(end_codes + 2 * i);
    const uint32_t start = font.readU16(start_codes + 2 * i);
    const uint16_t delta = font.readU16(deltas + 2 * i);
    const uint64_t range_at = range_offsets + 2 * i;
    const uint16_t range_offset = font.readU16(range_at);
    if (start == 0xFFFF) continue;
    // The counter is 32 bits wide so that a segment ending at 0xFFFF terminates; a 16-bit one
    // would wrap to 0.
    for (uint32_t c = start; c <= end && c < 65536; ++c) {
      uint16_t glyph;
      if (range_offset == 0) {
        // The sum is taken modulo 65536, which lets a delta act as negative: 65 + 65500 gives
        // glyph 29.
        glyph = static_cast<uint16_t>(c + delta);
      } else {
        // The offset counts from its own position in the file: at 200, with offset 40 and the
        // fourth character of the segment, the id is read at 246.
        glyph = font.readU16(range_at + range_offset + 2ull * (c - start));
        // Zero means unmapped and must be caught before the delta turns it into a real glyph id.
        if (glyph == 0) continue;
        glyph = static_cast<uint16_t>(glyph + delta);
      }
      // Ids past the glyph count are dropped, so a mapped glyph has an entry in advance.
      if (glyph != 0 && glyph < font.numGlyphs) table[c] = glyph;
    }
  }
}

}  // namespace

bool parseTrueTypeFont(std::string bytes, TrueTypeFont& font) {
  TrueTypeFont f;
  f.data = std::move(bytes);
  if (f.data.size() < 12) return false;
  const uint64_t head = f.findTable("head"), hhea = f.findTable("hhea"), hmtx = f.findTable("hmtx"),
                 maxp = f.findTable("maxp"), cmap = f.findTable("cmap");
  // The loca and glyf tables are not required: without them a font can still be measured, but
  // glyphRange gives empty ranges and the subset is empty.
  if (!head || !hhea || !hmtx || !maxp || !cmap) return false;

  f.unitsPerEm = f.readU16(head + kHeadUnitsPerEm);
  // Zero would be unusable as a divisor when scaling, so the field's default takes its place.
  if (f.unitsPerEm == 0) f.unitsPerEm = 1000;
  f.xMin = static_cast<int16_t>(f.readU16(head + kHeadBox));
  f.yMin = static_cast<int16_t>(f.readU16(head + kHeadBox + 2));
  f.xMax = static_cast<int16_t>(f.readU16(head + kHeadBox + 4));
  f.yMax = static_cast<int16_t>(f.readU16(head + kHeadBox + 6));
  f.longLoca = f.readU16(head + kHeadIndexToLocFormat) == 1;
  f.ascender = static_cast<int16_t>(f.readU16(hhea + kHheaAscender));
  f.descender = static_cast<int16_t>(f.readU16(hhea + kHheaDescender));
  const uint16_t long_metrics = f.readU16(hhea + kHheaNumberOfHMetrics);
  f.numGlyphs = f.readU16(maxp + kMaxpNumGlyphs);
  f.locaOffset = f.findTable("loca");
  f.glyfOffset = f.findTable("glyf", &f.glyfLength);

  f.advance.assign(std::max<size_t>(f.numGlyphs, 1), 0);
  for (uint32_t i = 0; i < f.numGlyphs; ++i) {
    // Glyphs past the long metrics share the last advance: with 3 long metrics, glyph 7 uses
    // record 2.
    const uint32_t metric = long_metrics == 0 ? 0 : std::min<uint32_t>(i, long_metrics - 1u);
    f.advance[i] = long_metrics == 0 ? 0 : f.readU16(hmtx + 4ull * metric);
  }

  const uint64_t sub = f.readU16(cmap + 2) == 0 ? 0 : chooseCmapSubtable(f, cmap);
  if (sub == 0) return false;
  f.glyphOfCodePoint = std::make_unique<std::array<uint16_t, 65536>>();
  f.glyphOfCodePoint->fill(0);
  fillCodePoints(f, sub);
  font = std::move(f);
  return true;
}

}  // namespace xk
