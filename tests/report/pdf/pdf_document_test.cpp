/*
 * Checks the PDF writer from single drawing operators up to the bytes of a finished file. Small
 * fonts built in memory give known glyph numbers and widths, so expected positions can be worked
 * out by hand. Drawing text registers its glyphs with a font and appends operators to the page
 * content; writePdfFile then turns the finished pages and the fonts in use into numbered objects.
 * Each page needs newPage before drawing and finishPage after it, while tests that only look at
 * operators or glyphs skip both.
 */
#include "report/pdf/pdf_document.h"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <string>

#include "report/pdf/bidi_text.h"
#include "tests/report/pdf/test_font.h"

namespace xk::pdf_document_test {
namespace {

// A font mapping "?" to glyph 1, "A".."C" to 2..4 and U+4E00.. to 5..299.
std::string bigFont() {
  testfont::Spec spec;
  spec.num_glyphs = 300;
  // Six widths serve 300 glyphs: in the font format, glyphs past the end of this list take the
  // last advance, here 1000. "A" is glyph 2 and so 600 units wide, which is 6.0 at size 10.
  spec.long_metrics = {{500, 0}, {550, 0}, {600, 0}, {700, 0}, {800, 0}, {1000, 0}};
  // The third number is a delta added modulo 65536. For "?" (63) it is 1 - 63, stored as 65474,
  // and 63 + 65474 wraps to glyph 1. The last range ends at 5 + 294 = 299, the highest glyph of
  // the 300.
  spec.cmaps = {{3, 1,
                 {{'?', '?', static_cast<uint16_t>(1 - '?'), {}},
                  {'A', 'C', static_cast<uint16_t>(2 - 'A'), {}},
                  {0x4E00, 0x4E00 + 294, static_cast<uint16_t>(5 - 0x4E00), {}}}}};
  return testfont::build(spec);
}

// A fallback mapping "D" to glyph 1.
std::string fallbackFont() {
  testfont::Spec spec;
  spec.cmaps = {{3, 1, {{'D', 'D', static_cast<uint16_t>(1 - 'D'), {}}}}};
  return testfont::build(spec);
}

PdfDocument makeDoc() {
  auto doc = PdfDocument::create(bigFont());
  // ASSERT_TRUE returns without a value and cannot be used in a function that returns a document.
  EXPECT_TRUE(doc.ok());
  return std::move(doc).value();
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches are counted too.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(PdfDocument, RefusesAnUnreadablePrimaryFont) {
  auto doc = PdfDocument::create("not a font");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind, FailureKind::unsupported);
  EXPECT_EQ(doc.error().context, "font is unreadable or has no Unicode (format 4) character map");
}

TEST(PdfDocument, DrawingOperatorsAreWrittenInTheCLocale) {
  // Returns null when the locale is not installed; the test then runs in the locale already set,
  // and there is nothing to put back.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a comma locale, where installed
  PdfDocument doc = makeDoc();
  doc.drawLine(48, 62, 547, 62, 0.6, 0.75);
  doc.drawRect(48, 600, 499, 80, 0.94, true);
  doc.drawRect(48, 600, 499, 80, 0.5, false);
  EXPECT_DOUBLE_EQ(doc.drawText(10, 20, 10, "AB", false), 6.0 + 7.0);
  EXPECT_DOUBLE_EQ(doc.drawText(10, 20, 9.5, "A", true), 5.7);
  doc.drawText(10, 20, 18, "A", true);
  // The locale belongs to the whole process, so it is reset for the tests that follow.
  if (previous) std::setlocale(LC_NUMERIC, "C");
  // Text is written as CIDs numbered by first use, so glyphs 2 and 3 appear as 0001 and 0002. Bold
  // is fill plus stroke (mode 2) with a width that grows with the size: 18 x 0.03 = 0.54, while
  // 9.5 x 0.03 = 0.285 is raised to 0.30.
  EXPECT_EQ(doc.content,
            "0.750 G 0.60 w 48.00 62.00 m 547.00 62.00 l S\n"
            "q 0.940 g 48.00 600.00 499.00 80.00 re f Q\n"
            "q 0.500 G 48.00 600.00 499.00 80.00 re S Q\n"
            "BT /F1 10.00 Tf 10.00 20.00 Td 0 Tr <00010002> Tj ET\n"
            "BT /F1 9.50 Tf 10.00 20.00 Td 2 Tr 0 G 0.30 w <0001> Tj ET\n"
            "BT /F1 18.00 Tf 10.00 20.00 Td 2 Tr 0 G 0.54 w <0001> Tj ET\n");
}

TEST(PdfDocument, RegistersGlyphsOnceAndFallsBackToQuestionMark) {
  PdfDocument doc = makeDoc();
  doc.addFont(fallbackFont());
  doc.addFont("broken");  // dropped silently
  ASSERT_EQ(doc.fonts.size(), 2u);
  doc.drawText(0, 0, 10, "AA", false);
  EXPECT_EQ(doc.fonts[0].usedGlyphs.size(), 2u);  // .notdef and A
  // Glyph 2 has CID 1, its position in usedGlyphs, since .notdef holds position 0.
  EXPECT_EQ(doc.fonts[0].cidOfGlyph.at(2), 1);
  // "Z" is in no font: the primary font's "?" registers with Z's code point; a later "?" reuses it.
  doc.drawText(0, 0, 10, "Z?", false);
  ASSERT_EQ(doc.fonts[0].usedGlyphs.size(), 3u);
  EXPECT_EQ(doc.fonts[0].usedGlyphs[2].glyph, 1);
  EXPECT_EQ(doc.fonts[0].usedGlyphs[2].codePoint, static_cast<uint32_t>('Z'));
  // Runs split where the font changes.
  doc.content.clear();
  // Each glyph is 6.0 wide at size 10, so the three runs start at 5, 11 and 17.
  EXPECT_DOUBLE_EQ(doc.drawText(5, 0, 10, "ADA", false), 18.0);
  EXPECT_EQ(doc.content,
            "BT /F1 10.00 Tf 5.00 0.00 Td 0 Tr <0001> Tj ET\n"
            "BT /F2 10.00 Tf 11.00 0.00 Td 0 Tr <0001> Tj ET\n"
            "BT /F1 10.00 Tf 17.00 0.00 Td 0 Tr <0001> Tj ET\n");
  EXPECT_DOUBLE_EQ(doc.textWidth(10, "ADA"), 18.0);
  EXPECT_EQ(doc.drawText(0, 0, 10, "", false), 0);
}

// A subset's tag follows the glyphs it holds: the same text gives the same file, another text
// another tag; a font with no outlines to cut is embedded whole under its plain name.
TEST(PdfDocument, SubsetTagFollowsTheGlyphsItHolds) {
  // Draws the text in a new document and returns the font name from the written file. The pattern
  // requires /Encoding right after the name, which picks the composite font and not its
  // descendant, whose dictionary also has a /BaseFont.
  const auto fontName = [](const std::string& font, const std::string& text) {
    auto doc = PdfDocument::create(font);
    EXPECT_TRUE(doc.ok());
    doc->newPage(595, 842);
    doc->drawText(0, 0, 10, text, false);
    doc->finishPage();
    const std::string file = writePdfFile(*doc);
    std::smatch name;
    return std::regex_search(file, name, std::regex("/BaseFont /([^ ]+) /Encoding")) ? name[1].str() : std::string();
  };
  testfont::Spec outlined;
  // Four glyphs with outline data give the writer something to cut, unlike bigFont.
  outlined.glyphs = {std::string(12, '\0'), std::string(12, '\1'), std::string(12, '\2'), std::string(12, '\3')};
  outlined.names = {{3, 1, 6, testfont::utf16be("TestSans")}};
  const std::string font = testfont::build(outlined);
  const std::string ab = fontName(font, "AB");
  EXPECT_TRUE(std::regex_match(ab, std::regex("[A-Z]{6}\\+TestSans"))) << ab;
  EXPECT_EQ(fontName(font, "AB"), ab);
  EXPECT_NE(fontName(font, "AC").substr(0, 6), ab.substr(0, 6));
  EXPECT_EQ(fontName(bigFont(), "A"), "XK0") << "no glyf table: the whole font, no tag";
}

// A right-to-left run mirrors "⊘" into "⦸", which the report's face lacks: the glyph of the
// character it mirrors is drawn, not "?"; a character with neither glyph still draws "?".
TEST(PdfDocument, AMirroredCharacterWithoutAGlyphDrawsItsOriginal) {
  testfont::Spec spec;
  spec.num_glyphs = 3;
  spec.long_metrics = {{500, 0}, {550, 0}, {600, 0}};
  spec.cmaps = {{3, 1, {{'?', '?', static_cast<uint16_t>(1 - '?'), {}}, {0x2298, 0x2298, static_cast<uint16_t>(2 - 0x2298), {}}}}};
  auto doc = PdfDocument::create(testfont::build(spec));
  ASSERT_TRUE(doc.ok());
  // The lookup order is the character's own glyph, then that of its mirror image, then "?".
  EXPECT_EQ(doc->glyphFor(0x29B8).glyph, 2u) << "mirrored circled slash";
  EXPECT_EQ(doc->glyphFor(0x2298).glyph, 2u);
  EXPECT_EQ(doc->glyphFor(0x2299).glyph, 1u) << "no mirror, no glyph: \"?\"";
}

TEST(PdfDocument, TextWidthRegistersNothing) {
  PdfDocument doc = makeDoc();
  // At size 20 the advances 600, 700 and 800 become 12, 14 and 16. Measuring must leave the
  // document untouched, or text that is measured but not drawn would take up CIDs.
  EXPECT_DOUBLE_EQ(doc.textWidth(20, "ABC"), 12 + 14 + 16);
  EXPECT_TRUE(doc.fonts[0].usedGlyphs.empty());
  EXPECT_TRUE(doc.content.empty());
}

TEST(PdfDocument, FileHoldsFiveObjectsPerUsedFontAndTwoPerPage) {
  PdfDocument doc = makeDoc();
  doc.addFont(fallbackFont());
  doc.newPage(595, 842);
  doc.drawText(0, 0, 10, "A", false);
  doc.finishPage();
  doc.newPage(595, 842);
  doc.finishPage();
  const std::string file = writePdfFile(doc);
  EXPECT_EQ(file.substr(0, 15), std::string("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"));
  // Two objects for the document, five for the one font in use and two for each of the two pages
  // make 11. The font ends at object 7, which /F1 refers to, and the pages themselves are 9 and
  // 11.
  EXPECT_EQ(count(file, " 0 obj\n"), 2u + 5u + 2u * 2u);
  // Only the used font is written (whole: it has no outlines to cut).
  EXPECT_EQ(count(file, "/BaseFont /"), 2u);
  EXPECT_NE(file.find("/FontName /XK0 "), std::string::npos);
  EXPECT_NE(file.find("2 0 obj\n<< /Type /Pages /Count 2 /Kids [9 0 R 11 0 R ] >>"), std::string::npos);
  EXPECT_NE(file.find("/Resources << /Font << /F1 7 0 R >> >>"), std::string::npos);
  EXPECT_NE(file.find("/W [0 [500] 1 [600] ]"), std::string::npos);
  EXPECT_NE(file.find("1 beginbfchar\n<0001> <0041>\nendbfchar\n"), std::string::npos);
  // The cross-reference table: one 20-byte line per object, each offset naming its object.
  const size_t startxref = file.rfind("startxref\n");
  // Skips the 10 characters of "startxref" and its line break to read the table's byte offset.
  const size_t xref = std::stoul(file.substr(startxref + 10));
  EXPECT_EQ(file.compare(xref, 5, "xref\n"), 0);
  // The entry for object 0 is always free, so the first real entry begins 20 bytes later.
  const size_t first = file.find("0000000000 65535 f \n", xref) + 20;
  for (size_t n = 1; n <= 11; ++n) {
    const std::string line = file.substr(first + 20 * (n - 1), 20);
    ASSERT_EQ(line.substr(10), " 00000 n \n");
    // The length is the digits of the number plus the 6 characters of " 0 obj".
    EXPECT_EQ(file.compare(std::stoul(line.substr(0, 10)), std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"),
              0);
  }
  EXPECT_EQ(file.substr(file.size() - 6), "%%EOF\n");
}

TEST(PdfDocument, ToUnicodeComesInBlocksOfAHundredAndSkipsNotdef) {
  PdfDocument doc = makeDoc();
  doc.newPage(595, 842);
  std::string text;
  for (uint32_t i = 0; i < 249; ++i) text += encodeUtf8({0x4E00 + i});
  doc.drawText(0, 0, 10, text, false);
  doc.finishPage();
  // 249 characters plus .notdef. Only the characters are mapped back to Unicode, in blocks of 100,
  // 100 and 49, because a bfchar block may hold at most 100 entries.
  ASSERT_EQ(doc.fonts[0].usedGlyphs.size(), 250u);
  const std::string file = writePdfFile(doc);
  EXPECT_EQ(count(file, "100 beginbfchar\n"), 2u);
  EXPECT_EQ(count(file, "49 beginbfchar\n"), 1u);
  EXPECT_NE(file.find("endcodespacerange\n100 beginbfchar\n<0001> <4E00>\n"), std::string::npos);  // no CID 0
  // The last character has CID 249, or 00F9, and code point 4E00 + F8 = 4EF8.
  EXPECT_NE(file.find("<00F9> <4EF8>\n"), std::string::npos);
}

TEST(PdfDocument, PlanesAboveTheFirstDrawQuestionMarkAndMapToASurrogatePair) {
  PdfDocument doc = makeDoc();
  doc.newPage(595, 842);
  doc.drawText(0, 0, 10, "\xF0\x9F\x98\x80", false);  // U+1F600 registers "?" first
  doc.finishPage();
  EXPECT_EQ(doc.fonts[0].usedGlyphs[1].glyph, 1);
  // The map keeps the character that was asked for, not the "?" that is drawn. 1F600 - 10000 =
  // F600; its upper ten bits give D800 + 3D = D83D and its lower ten DC00 + 200 = DE00.
  EXPECT_NE(writePdfFile(doc).find("<0001> <D83DDE00>\n"), std::string::npos);
}

TEST(PdfDocument, EightyPagesGiveEightyKids) {
  PdfDocument doc = makeDoc();
  for (int i = 0; i < 80; ++i) {
    doc.newPage(595, 842);
    doc.drawText(0, 0, 10, "A", false);
    doc.finishPage();
  }
  const std::string file = writePdfFile(doc);
  EXPECT_NE(file.find("/Count 80 "), std::string::npos);
  std::smatch kids;
  ASSERT_TRUE(std::regex_search(file, kids, std::regex("/Kids \\[([^\\]]*)\\]")));
  // The list has a space after its last reference too, so the pattern matches all 80 entries.
  EXPECT_EQ(count(kids[1].str(), " 0 R "), 80u);
}

}  // namespace
}  // namespace xk::pdf_document_test
