#include "report/pdf/truetype_font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "report/pdf/pdf_document.h"
#include "report/pdf/pdf_fonts.h"
#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/report/pdf/test_font.h"

namespace xk::truetype_font_test {
namespace {

using testfont::Segment;
using testfont::Spec;
using testfont::Subtable;

TrueTypeFont parsed(const Spec& spec) {
  TrueTypeFont font;
  EXPECT_TRUE(parseTrueTypeFont(testfont::build(spec), font));
  return font;
}

TEST(TrueTypeFont, ChoosesTheCmapSubtableByPlatform) {
  const Segment to_1{'A', 'A', static_cast<uint16_t>(1 - 'A'), {}};
  const Segment to_2{'A', 'A', static_cast<uint16_t>(2 - 'A'), {}};
  const Segment to_3{'A', 'A', static_cast<uint16_t>(3 - 'A'), {}};
  struct Case {
    const char* what;
    std::vector<Subtable> cmaps;
    uint16_t glyph_of_a;
  } cases[] = {
      {"a later (3,10) wins over (3,1)", {{3, 1, {to_1}}, {3, 10, {to_2}}}, 2},
      {"(3,1) wins over an earlier (0,3)", {{0, 3, {to_1}}, {3, 1, {to_2}}}, 2},
      {"(0,x) stays when (3,1) came first", {{3, 1, {to_1}}, {0, 3, {to_2}}}, 1},
      {"only a (0,4) subtable", {{0, 4, {to_3}}}, 3},
      {"a (1,0) subtable is ignored", {{1, 0, {to_1}}, {3, 1, {to_3}}}, 3},
      {"a (3,1) subtable of format 6 is ignored", {{3, 1, {to_1}}, {3, 1, {to_2}, 6}}, 1},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.cmaps = c.cmaps;
    EXPECT_EQ(parsed(spec).glyphOf('A'), c.glyph_of_a) << c.what;
  }
}

TEST(TrueTypeFont, MapsSegmentsByDeltaAndByGlyphArray) {
  Spec spec;
  spec.num_glyphs = 10;
  spec.cmaps = {{3, 1,
                 {{'a', 'c', static_cast<uint16_t>(5 - 'a'), {}},  // a..c -> 5..7
                  {'x', 'z', 2, {3, 0, 20}},                       // x -> 3+2, y unmapped, z -> 22 >= numGlyphs
                  {0xFFF0, 0xFFF1, 0x0012, {}}}}};                 // c + delta wraps modulo 65,536
  const TrueTypeFont font = parsed(spec);
  EXPECT_EQ(font.glyphOf('a'), 5);
  EXPECT_EQ(font.glyphOf('c'), 7);
  EXPECT_EQ(font.glyphOf('x'), 5);
  EXPECT_EQ(font.glyphOf('y'), 0);
  EXPECT_EQ(font.glyphOf('z'), 0);
  EXPECT_EQ(font.glyphOf(0xFFF0), 2);
  EXPECT_EQ(font.glyphOf(0x1F600), 0);
}

TEST(TrueTypeFont, ReadsMetricsWithTheirDefaults) {
  Spec spec;
  spec.units_per_em = 0;
  spec.long_metrics = {{555, 7}};
  const TrueTypeFont font = parsed(spec);
  EXPECT_EQ(font.unitsPerEm, 1000);
  ASSERT_EQ(font.advance.size(), 4u);
  for (uint16_t advance : font.advance) EXPECT_EQ(advance, 555);
  EXPECT_EQ(font.ascender, 760);
  EXPECT_EQ(font.descender, -240);
  EXPECT_EQ(font.yMin, -200);
}

TEST(TrueTypeFont, RefusesFontsWithoutWhatItNeeds) {
  std::string good = testfont::build(Spec{});
  std::string no_cmap = good;
  no_cmap.replace(12, 4, "cmaX");
  Spec only_mac;
  only_mac.cmaps = {{1, 0, {{'A', 'A', 1, {}}}}};
  for (std::string bytes : {std::string(), good.substr(0, 11), no_cmap, testfont::build(only_mac)}) {
    TrueTypeFont font;
    EXPECT_FALSE(parseTrueTypeFont(bytes, font)) << bytes.size();
  }
}

// A composite glyph of components 1 and 2 (one record with MORE_COMPONENTS and word arguments, one
// with a scale).
std::string compositeGlyph() {
  std::string g = testfont::u16(0xFFFF) + std::string(8, '\0');
  g += testfont::u16(0x0021) + testfont::u16(1) + std::string(4, '\0');
  g += testfont::u16(0x0008) + testfont::u16(2) + std::string(2 + 2, '\0');
  return g;
}

TEST(TrueTypeFont, SubsetClosesOverCompositesAndRenumbersThem) {
  Spec spec;
  spec.glyphs = {std::string(12, '\0'), std::string(12, '\1'), std::string(14, '\2'), compositeGlyph()};
  spec.cmaps = {{3, 1, {{'A', 'A', static_cast<uint16_t>(3 - 'A'), {}}}}};
  TrueTypeFont font = parsed(spec);
  font.usedGlyphs = {{0, 0}, {3, 'A'}};
  font.cidOfGlyph = {{3, 1}};
  const std::string subset = subsetTrueTypeFont(font);
  TrueTypeFont sub;
  sub.data = subset;
  EXPECT_EQ(sub.readU16(4), 6);
  const char* tags[] = {"glyf", "head", "hhea", "hmtx", "loca", "maxp"};
  uint32_t expected_offset = 108;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(subset.substr(12 + 16 * i, 4), tags[i]);
    EXPECT_EQ(sub.readU32(12 + 16 * i + 8), expected_offset) << tags[i];
    expected_offset += (sub.readU32(12 + 16 * i + 12) + 3) / 4 * 4;
  }
  uint32_t head_length = 0;
  const uint64_t head = sub.findTable("head", &head_length);
  EXPECT_EQ(head_length, 54u);
  EXPECT_EQ(sub.readU32(head + 8), 0u);  // checkSumAdjustment
  EXPECT_EQ(sub.readU16(head + 50), 1);  // long loca
  EXPECT_EQ(sub.readU16(sub.findTable("hhea") + 34), 4);
  EXPECT_EQ(sub.readU16(sub.findTable("maxp") + 4), 4);
  // .notdef, the composite, then its components as CIDs 2 and 3.
  const uint64_t loca = sub.findTable("loca");
  const uint64_t glyf = sub.findTable("glyf");
  const uint32_t composite_at = sub.readU32(loca + 4);
  EXPECT_EQ(sub.readU16(glyf + composite_at + 12), 2);
  EXPECT_EQ(sub.readU16(glyf + composite_at + 20), 3);
  for (int g = 0; g <= 4; ++g) EXPECT_EQ(sub.readU32(loca + 4 * g) % 4, 0u);
  uint32_t glyf_length = 0;
  sub.findTable("glyf", &glyf_length);
  EXPECT_EQ(sub.readU32(loca + 16), glyf_length);
  // hmtx follows the list: glyph 3 is the fourth long metric.
  EXPECT_EQ(sub.readU16(sub.findTable("hmtx") + 4), 800);
}

TEST(TrueTypeFont, SubsetIsEmptyWithoutOutlinesOrUse) {
  TrueTypeFont no_outlines = parsed(Spec{});
  no_outlines.usedGlyphs = {{0, 0}, {1, 'A'}};
  EXPECT_EQ(subsetTrueTypeFont(no_outlines), "");
  Spec spec;
  spec.glyphs = {std::string(12, '\0'), std::string(12, '\0'), std::string(12, '\0'), std::string(12, '\0')};
  EXPECT_EQ(subsetTrueTypeFont(parsed(spec)), "");
}

std::string dejaVu() {
  static const std::string bytes = readFileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  return bytes;
}

// The name a PDF gives an embedded font: the PostScript name record, Windows or Macintosh, with
// what a PDF name cannot hold unescaped left out.
TEST(TrueTypeFont, PostScriptNameFromTheNameTable) {
  using testfont::NameRecord;
  using testfont::utf16be;
  struct Case {
    const char* what;
    std::vector<NameRecord> names;
    const char* expected;
  } cases[] = {
      {"a Windows record", {{3, 1, 6, utf16be("DejaVuSans")}}, "DejaVuSans"},
      {"a Macintosh record", {{1, 0, 6, "DroidSansFallback"}}, "DroidSansFallback"},
      {"the full name is not the PostScript name", {{3, 1, 4, utf16be("DejaVu Sans")}}, ""},
      {"delimiters, spaces and '#' left out", {{3, 1, 6, utf16be("My Font(Bold)/x#1")}}, "MyFontBoldx1"},
      {"a record of an encoding not read, then a usable one", {{3, 10, 6, "\0\0\0A"}, {1, 0, 6, "Next"}}, "Next"},
      {"a record whose text runs past the file", {{3, 1, 6, utf16be("Cut"), 4000}}, ""},
      {"no name table", {}, ""},
  };
  for (const Case& c : cases) {
    Spec spec;
    spec.names = c.names;
    EXPECT_EQ(postScriptName(parsed(spec)), c.expected) << c.what;
  }
  Spec spec;
  spec.names = {{3, 1, 6, utf16be(std::string(80, 'N'))}};
  EXPECT_EQ(postScriptName(parsed(spec)), std::string(63, 'N')) << "cut to what a reader keeps of a PDF name";
}

// The subset of a text of one "e acute" (a composite in DejaVu Sans), read back by fontTools.
TEST(TrueTypeFont, DejaVuSubsetOfAnAccentedLetterLoadsInFontTools) {
  ASSERT_FALSE(dejaVu().empty()) << "fonts-dejavu-core is not installed";
  auto doc = PdfDocument::create(dejaVu());
  ASSERT_TRUE(doc.ok());
  doc->drawText(0, 0, 10, "\xC3\xA9", false);
  test::TempDir dir;
  const std::string path = dir.path() + "/subset.ttf";
  const std::string subset = subsetTrueTypeFont(doc->fonts[0]);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(subset.data(), 1, subset.size(), f);
  std::fclose(f);
  const std::string script =
      "import sys\n"
      "from fontTools.ttLib import TTFont\n"
      "f = TTFont(sys.argv[1])\n"
      "src = TTFont('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')\n"
      "print(' '.join(sorted(f.keys())))\n"
      "order = src.getGlyphOrder()\n"
      "g = f['glyf']\n"
      "names = f.getGlyphOrder()\n"
      "comp = g[names[1]]\n"
      "print(len(names), comp.isComposite(), [names.index(c.glyphName) for c in comp.components])\n"
      "e = src['cmap'].getBestCmap()[0xE9]\n"
      "print([c.glyphName for c in src['glyf'][e].components])\n";
  const test::Captured run = test::runCapture({XK_TEST_PYTHON, "-c", script, path});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const std::string& out = run.out;
  EXPECT_EQ(out,
            "GlyphOrder glyf head hhea hmtx loca maxp\n"
            "4 True [2, 3]\n"
            "['e', 'acute']\n");
  const auto& used = doc->fonts[0].usedGlyphs;
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[1].codePoint, 0xE9u);
}

// Font data is outside input: cut short anywhere or with bytes flipped, a font parses with missing
// glyphs or is refused, and drawing and subsetting it stay inside its bytes (the sanitizer build
// shows any read outside them).
TEST(TrueTypeFont, DamagedFontsNeverReadOutsideTheirData) {
  const std::string font = dejaVu();
  ASSERT_FALSE(font.empty());
  const std::string text = "Health \xC3\xA9 \xD8\xA8\xD8\xA8 \xD7\x90";
  auto exercise = [&](std::string bytes) {
    TrueTypeFont parsed_font;
    if (!parseTrueTypeFont(bytes, parsed_font)) return;
    auto doc = PdfDocument::create(std::move(bytes));
    ASSERT_TRUE(doc.ok());
    doc->newPage(595, 842);
    doc->drawText(10, 10, 12, text, true);
    doc->finishPage();
    EXPECT_FALSE(writePdfFile(*doc).empty());
    EXPECT_LE(postScriptName(parsed_font).size(), 63u);
  };
  for (size_t cut = 0; cut < font.size(); cut += 1024) exercise(font.substr(0, cut));
  std::mt19937 rng(82);
  const std::string tiny = testfont::build([] {
    Spec s;
    s.glyphs = {std::string(12, '\0'), std::string(12, '\1'), std::string(14, '\2'), compositeGlyph()};
    return s;
  }());
  for (int trial = 0; trial < 300; ++trial) {
    std::string bytes = trial % 2 ? font : tiny;
    const int flips = trial % 2 ? 64 : 4;
    for (int k = 0; k < flips; ++k) {
      // Half the flips land in the first 4 KiB, where the directory and most small tables lie.
      const size_t span = k % 2 ? bytes.size() : std::min<size_t>(bytes.size(), 4096);
      bytes[rng() % span] ^= static_cast<char>(1u << (rng() % 8));
    }
    exercise(std::move(bytes));
  }
}

}  // namespace
}  // namespace xk::truetype_font_test
