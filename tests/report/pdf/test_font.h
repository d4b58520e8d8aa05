// Small TrueType files made in memory for the font and PDF tests: the tables the parser reads,
// format 4 cmap subtables built from segments, and optional glyf/loca glyphs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/pdf/truetype_font.h"

namespace xk::testfont {

struct Segment {
  uint16_t start = 0, end = 0;
  uint16_t delta = 0;
  std::vector<uint16_t> glyphs;  // not empty: mapped through idRangeOffset and this glyph array
};

struct Subtable {
  uint16_t platform = 3, encoding = 1;
  std::vector<Segment> segments;
  uint16_t format = 4;
};

struct NameRecord {
  uint16_t platform = 3, encoding = 1, name_id = 6;
  std::string bytes;  // as stored: UTF-16BE for platform 3
  uint16_t length_past_end = 0;  // added to the record's length, pointing it past the table
};

// ASCII as the UTF-16BE a Windows name record holds.
inline std::string utf16be(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, '\0') + c;
  return out;
}

struct Spec {
  uint16_t units_per_em = 1000;
  uint16_t num_glyphs = 4;
  std::vector<std::pair<uint16_t, int16_t>> long_metrics = {{500, 10}, {600, 20}, {700, 30}, {800, 40}};
  std::vector<int16_t> bearings;  // leftSideBearing array after the long metrics
  std::vector<Subtable> cmaps = {{3, 1, {{'A', 'C', static_cast<uint16_t>(1 - 'A'), {}}}}};
  std::vector<std::string> glyphs;  // glyf bodies; empty: no glyf and loca tables
  std::vector<NameRecord> names;    // empty: no name table
};

inline std::string u16(uint16_t v) {
  std::string s;
  appendU16(s, v);
  return s;
}

inline std::string cmapSubtable(const Subtable& t) {
  std::vector<Segment> segs = t.segments;
  segs.push_back({0xFFFF, 0xFFFF, 1, {}});
  const size_t n = segs.size();
  std::string ends, starts, deltas, ranges, glyph_array;
  size_t glyph_base = 0;
  for (size_t i = 0; i < n; ++i) {
    ends += u16(segs[i].end);
    starts += u16(segs[i].start);
    deltas += u16(segs[i].delta);
    if (segs[i].glyphs.empty()) {
      ranges += u16(0);
    } else {
      ranges += u16(static_cast<uint16_t>(2 * (n - i) + 2 * glyph_base));
      for (uint16_t g : segs[i].glyphs) glyph_array += u16(g);
      glyph_base += segs[i].glyphs.size();
    }
  }
  std::string body = u16(static_cast<uint16_t>(2 * n)) + u16(0) + u16(0) + u16(0) + ends + u16(0) + starts + deltas +
                     ranges + glyph_array;
  return u16(t.format) + u16(static_cast<uint16_t>(body.size() + 6)) + u16(0) + body;
}

inline std::string build(const Spec& spec) {
  std::vector<std::pair<std::string, std::string>> tables;
  std::string head(54, '\0');
  head.replace(0, 4, std::string("\0\1\0\0", 4));
  head.replace(18, 2, u16(spec.units_per_em));
  head.replace(36, 8, u16(static_cast<uint16_t>(-50)) + u16(static_cast<uint16_t>(-200)) + u16(900) + u16(800));
  head.replace(50, 2, u16(1));
  std::string hhea(36, '\0');
  hhea.replace(4, 4, u16(760) + u16(static_cast<uint16_t>(-240)));
  hhea.replace(34, 2, u16(static_cast<uint16_t>(spec.long_metrics.size())));
  std::string maxp = std::string("\0\1\0\0", 4) + u16(spec.num_glyphs) + std::string(26, '\0');
  std::string hmtx;
  for (auto [adv, lsb] : spec.long_metrics) hmtx += u16(adv) + u16(static_cast<uint16_t>(lsb));
  for (int16_t lsb : spec.bearings) hmtx += u16(static_cast<uint16_t>(lsb));
  std::string cmap = u16(0) + u16(static_cast<uint16_t>(spec.cmaps.size()));
  std::string subtables;
  const size_t records_end = 4 + 8 * spec.cmaps.size();
  for (const auto& t : spec.cmaps) {
    cmap += u16(t.platform) + u16(t.encoding);
    appendU32(cmap, static_cast<uint32_t>(records_end + subtables.size()));
    subtables += cmapSubtable(t);
  }
  cmap += subtables;
  tables = {{"cmap", cmap}, {"head", head}, {"hhea", hhea}, {"hmtx", hmtx}, {"maxp", maxp}};
  if (!spec.names.empty()) {
    std::string records, strings;
    for (const NameRecord& r : spec.names) {
      records += u16(r.platform) + u16(r.encoding) + u16(0) + u16(r.name_id) +
                 u16(static_cast<uint16_t>(r.bytes.size() + r.length_past_end)) + u16(static_cast<uint16_t>(strings.size()));
      strings += r.bytes;
    }
    const auto count = static_cast<uint16_t>(spec.names.size());
    tables.push_back({"name", u16(0) + u16(count) + u16(static_cast<uint16_t>(6 + 12 * count)) + records + strings});
  }
  if (!spec.glyphs.empty()) {
    std::string glyf, loca;
    appendU32(loca, 0);
    for (const auto& g : spec.glyphs) {
      glyf += g;
      appendU32(loca, static_cast<uint32_t>(glyf.size()));
    }
    tables.insert(tables.begin() + 1, {"glyf", glyf});
    tables.insert(tables.begin() + 4, {"loca", loca});
  }
  std::string out;
  appendU32(out, 0x00010000);
  out += u16(static_cast<uint16_t>(tables.size())) + u16(0) + u16(0) + u16(0);
  uint32_t offset = static_cast<uint32_t>(12 + 16 * tables.size());
  std::string bodies;
  for (auto& [tag, bytes] : tables) {
    out += tag;
    appendU32(out, 0);
    appendU32(out, offset + static_cast<uint32_t>(bodies.size()));
    appendU32(out, static_cast<uint32_t>(bytes.size()));
    bodies += bytes;
    while (bodies.size() % 4) bodies.push_back('\0');
  }
  return out + bodies;
}

}  // namespace xk::testfont
