/*
 * Builds a small TrueType file from the glyphs a parsed font has marked as used. The glyph list is
 * settled first: a glyph's position in it is its new id, and components of composites are appended
 * until none is missing. Outlines are copied only after that, because renumbering the references
 * inside them needs the finished map. The other tables are derived from the same list, and a
 * directory with checksums and offsets is written ahead of the table bytes.
 */
#include "report/pdf/truetype_font.h"

#include <functional>

namespace xk {

namespace {

constexpr uint16_t kArg1And2AreWords = 0x0001, kWeHaveAScale = 0x0008, kMoreComponents = 0x0020,
                   kWeHaveAnXAndYScale = 0x0040, kWeHaveATwoByTwo = 0x0080;
constexpr size_t kMaxSubsetGlyphs = 65535;

uint16_t u16At(const std::string& bytes, uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

// Calls visit(offset of the record's glyph index) for each component record of the composite glyph
// held in bytes[begin, end); a simple glyph, or one shorter than 10 bytes, has none. The walk never
// leaves the glyph's own bytes.
void forEachComponent(const std::string& bytes, uint64_t begin, uint64_t end,
                      const std::function<void(uint64_t)>& visit) {
  // A negative contour count marks a composite glyph; the records start after the 10-byte glyph
  // header.
  if (end < begin || end - begin < 10 || static_cast<int16_t>(u16At(bytes, begin)) >= 0) return;
  uint64_t p = begin + 10;
  while (p + 4 <= end) {
    const uint16_t flags = u16At(bytes, p);
    visit(p + 2);
    // Flags and glyph index take 4 bytes and the arguments 2, or 4 as words; a transform adds 2, 4
    // or 8. Word arguments with a two-by-two matrix thus give 2 + 14 = 16.
    uint64_t length = (flags & kArg1And2AreWords) ? 2 : 0;
    if (flags & kWeHaveAScale) {
      length += 8;
    } else if (flags & kWeHaveAnXAndYScale) {
      length += 10;
    } else if (flags & kWeHaveATwoByTwo) {
      length += 14;
    } else {
      length += 6;
    }
    if (!(flags & kMoreComponents)) break;
    p += length;
  }
}

// Bytes [offset, offset + length) of the font; bytes outside the file read as 0.
std::string sliceOf(const std::string& data, uint64_t offset, uint64_t length) {
  // Starting from zeros gives exactly the requested length even for a truncated table, so the
  // fixed-position writes into head, hhea and maxp stay inside the string.
  std::string out(length, '\0');
  if (offset < data.size()) out.replace(0, std::min<uint64_t>(length, data.size() - offset), data, offset, length);
  return out.substr(0, length);
}

void padTo4(std::string& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back('\0');
}

// Adds the bytes up as big-endian 32-bit words, modulo 2^32, with a short tail filled by zeros: 00
// 00 00 01 02 gives 0x00000001 + 0x02000000 = 0x02000001.
uint32_t tableChecksum(const std::string& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    sum += word;
  }
  return sum;
}

// Overwrites in place without a bounds check: both bytes must already exist.
void putU16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value & 0xFF);
}

}  // namespace

std::string subsetTrueTypeFont(const TrueTypeFont& font) {
  if (font.glyfOffset == 0 || font.locaOffset == 0 || font.usedGlyphs.empty()) return {};
  std::vector<uint16_t> glyphs;
  glyphs.reserve(font.usedGlyphs.size());
  for (const auto& used : font.usedGlyphs) glyphs.push_back(used.glyph);
  std::map<uint16_t, uint16_t> cid_of = font.cidOfGlyph;
  // emplace keeps an existing entry, so a glyph drawn both ways is referred to under its ordinary
  // CID.
  for (const auto& [glyph, cid] : font.cidOfMirroredGlyph) cid_of.emplace(glyph, cid);

  // Components of composites (and theirs in turn, as appended glyphs are walked too).
  for (size_t i = 0; i < glyphs.size(); ++i) {
    const auto [start, end] = font.glyphRange(glyphs[i]);
    forEachComponent(font.data, font.glyfOffset + start, font.glyfOffset + end, [&](uint64_t at) {
      const uint16_t component = font.readU16(at);
      // Skipping known glyphs avoids duplicates and ends the walk even if composites refer to each
      // other in a circle. At the size limit further components are left out, and references to
      // them become 0 below.
      if (cid_of.count(component) || glyphs.size() >= kMaxSubsetGlyphs) return;
      cid_of[component] = static_cast<uint16_t>(glyphs.size());
      glyphs.push_back(component);
    });
  }
  const auto n = static_cast<uint16_t>(glyphs.size());

  std::string glyf, loca;
  // loca has one entry more than there are glyphs: the leading 0, then each glyph's end.
  appendU32(loca, 0);
  for (uint16_t glyph : glyphs) {
    const auto [start, end] = font.glyphRange(glyph);
    const size_t at = glyf.size();
    if (end > start) glyf.append(font.data, font.glyfOffset + start, end - start);
    // The walk runs over the copied outline, so offsets refer to glyf. Each old id is read and
    // replaced by the new one, which leaves the size unchanged.
    forEachComponent(glyf, at, glyf.size(), [&](uint64_t index_at) {
      auto it = cid_of.find(u16At(glyf, index_at));
      putU16(glyf, index_at, it == cid_of.end() ? 0 : it->second);
    });
    // Padding comes before the end is recorded, so the next glyph starts on a multiple of 4. A
    // glyph without an outline adds nothing and gets two equal loca entries.
    padTo4(glyf);
    appendU32(loca, static_cast<uint32_t>(glyf.size()));
  }

  std::string head = sliceOf(font.data, font.findTable("head"), 54);
  // These bytes hold the whole-file checksum adjustment, which belonged to the source file's
  // bytes.
  for (size_t i = 8; i < 12; ++i) head[i] = '\0';
  // Format 1 declares 32-bit loca entries, matching the appendU32 calls above.
  putU16(head, 50, 1);
  std::string hhea = sliceOf(font.data, font.findTable("hhea"), 36);
  // The source's count is taken before it is overwritten, as the metrics loop below still reads
  // the source's hmtx layout.
  const uint16_t long_metrics = u16At(hhea, 34);
  putU16(hhea, 34, n);
  std::string maxp = sliceOf(font.data, font.findTable("maxp"), 32);
  putU16(maxp, 4, n);

  const uint64_t hmtx_at = font.findTable("hmtx");
  std::string hmtx;
  for (uint16_t glyph : glyphs) {
    uint16_t advance, bearing;
    if (long_metrics > 0) {
      advance = font.readU16(hmtx_at + 4ull * std::min<uint32_t>(glyph, long_metrics - 1u));
      // Past the long metrics only bearings are stored. With 3 long metrics, glyph 5 takes its
      // advance from record 2 at byte 8 and its bearing at 10 + 6 = 16.
      bearing = glyph < long_metrics ? font.readU16(hmtx_at + 4ull * glyph + 2)
                                     : font.readU16(hmtx_at + 2ull * glyph + 2ull * long_metrics);
    } else {
      advance = font.readU16(hmtx_at);
      bearing = font.readU16(hmtx_at + 2ull * glyph);
    }
    appendU16(hmtx, advance);
    appendU16(hmtx, bearing);
  }

  // The tags are in ascending order, as the table directory requires.
  const std::pair<const char*, const std::string*> tables[] = {
      {"glyf", &glyf}, {"head", &head}, {"hhea", &hhea}, {"hmtx", &hmtx}, {"loca", &loca}, {"maxp", &maxp}};
  std::string out;
  appendU32(out, 0x00010000);
  appendU16(out, 6);
  // Search fields for 6 records of 16 bytes: the largest power of two is 4, giving 4 * 16 = 64,
  // its logarithm 2, and the remainder 96 - 64 = 32.
  appendU16(out, 64);
  appendU16(out, 2);
  appendU16(out, 32);
  uint32_t offset = 12 + 6 * 16;
  for (const auto& [tag, bytes] : tables) {
    out.append(tag, 4);
    appendU32(out, tableChecksum(*bytes));
    appendU32(out, offset);
    appendU32(out, static_cast<uint32_t>(bytes->size()));
    // The directory states the unpadded size, while the offset advances by the padded one: 54
    // bytes move it by 56. This must agree with padTo4 in the loop below, which writes the tables
    // in the same order.
    offset += static_cast<uint32_t>((bytes->size() + 3) / 4 * 4);
  }
  for (const auto& [tag, bytes] : tables) {
    out += *bytes;
    padTo4(out);
  }
  return out;
}

}  // namespace xk
