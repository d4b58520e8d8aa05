#include "report/pdf/pdf_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/report/pdf/test_font.h"

namespace xk::pdf_layout_test {
namespace {

// Every glyph 500 units wide: a character is half the size in points. ASCII, "e acute" and U+4E00
// are mapped.
PdfDocument evenDoc() {
  testfont::Spec spec;
  spec.num_glyphs = 200;
  spec.long_metrics = {{500, 0}};
  spec.cmaps = {{3, 1,
                 {{0x20, 0x7E, static_cast<uint16_t>(1 - 0x20), {}},
                  {0xE9, 0xE9, static_cast<uint16_t>(100 - 0xE9), {}},
                  {0x4E00, 0x4E00, static_cast<uint16_t>(101 - 0x4E00), {}}}}};
  auto doc = PdfDocument::create(testfont::build(spec));
  EXPECT_TRUE(doc.ok());
  PdfDocument d = std::move(doc).value();
  d.newPage(kPageWidth, kPageHeight);
  return d;
}

struct Fixture : ::testing::Test {
  PdfDocument doc = evenDoc();
  PdfLayout layout{doc};
  void SetUp() override { layout.page = 1; }
};

using PdfLayoutTest = Fixture;

TEST_F(PdfLayoutTest, WrapsOnSpacesAndCutsLongWordsBetweenCharacters) {
  struct Case {
    std::string text;
    double width;  // at size 10 each character is 5 points
    std::vector<std::string> lines;
  } cases[] = {
      {"", 50, {}},
      {"aaa bbb ccc", 40, {"aaa bbb", "ccc"}},
      {"aaaaaaaaaaaa", 25, {"aaaaa", "aaaaa", "aa"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 12, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},  // never inside a character
      {"\xE4\xB8\x80\xE4\xB8\x80", 3, {"\xE4\xB8\x80", "\xE4\xB8\x80"}},  // one character wider than the line
      {"a  b", 100, {"a  b"}},                                            // runs of spaces stay
  };
  for (const auto& c : cases) EXPECT_EQ(wrapText(layout, c.text, 10, c.width), c.lines) << c.text;
  EXPECT_FALSE(wrapText(layout, "abc def", 10, 0).empty());  // ends even without room
}

// In right-to-left text a command is not broken over two lines, and the line that holds it alone
// ends at the paragraph's right edge like the line above it.
TEST_F(PdfLayoutTest, RightToLeftParagraphKeepsACommandWholeAndRightAligned) {
  const std::string alef = "\xD7\x90", bet = "\xD7\x91";  // drawn as "?", 5 points each at size 10
  const std::string text = alef + " " + bet + " quenvale verify <run.cbor>";
  EXPECT_EQ(wrapText(layout, text, 10, 140), (std::vector<std::string>{alef + " " + bet, "quenvale verify <run.cbor>"}));
  // Without right-to-left text the same words break where they fill the line.
  EXPECT_EQ(wrapText(layout, "a b quenvale verify <run.cbor>", 10, 140),
            (std::vector<std::string>{"a b quenvale verify", "<run.cbor>"}));
  layout.paragraph(text, 10, 140, 48, false);
  EXPECT_NE(doc.content.find("BT /F1 10.00 Tf 173.00 786.00 Td"), std::string::npos) << doc.content;
  EXPECT_NE(doc.content.find("BT /F1 10.00 Tf 58.00 773.00 Td"), std::string::npos) << doc.content;
}

// On a right-to-left sheet every table row is mirrored: labels end at the right edge, values at 357.
TEST_F(PdfLayoutTest, RightToLeftSheetMirrorsTableRows) {
  layout.rightToLeft = true;
  layout.labelValue("abc", "12 W", "n");
  // At 9.5 points a character is 4.75 points wide.
  EXPECT_NE(doc.content.find("BT /F1 9.50 Tf 532.75 786.00 Td"), std::string::npos) << doc.content;
  EXPECT_NE(doc.content.find("BT /F1 9.50 Tf 338.00 786.00 Td"), std::string::npos) << doc.content;
  EXPECT_NE(doc.content.find("BT /F1 8.50 Tf 48.00 786.00 Td"), std::string::npos) << doc.content;
}

TEST_F(PdfLayoutTest, HeadingMovesToTheNextPageBelowHundredAndTwentyPoints) {
  layout.y = 120;
  layout.setHeading("Kept");
  layout.flushHeading();
  EXPECT_TRUE(doc.pages.empty());
  EXPECT_DOUBLE_EQ(layout.y, 120 - 10 - 6 - 15);

  layout.y = 119;
  layout.setHeading("Moved");
  layout.paragraph("line", 9, 499, 48, false);
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_NE(doc.pages[0].find("48.00 62.00 m 547.00 62.00 l S"), std::string::npos);  // the old page's footer
  EXPECT_EQ(layout.page, 2);
  EXPECT_DOUBLE_EQ(layout.y, 786 - 31 - 12);
  EXPECT_TRUE(layout.pendingHeading.empty());
}

TEST_F(PdfLayoutTest, ReserveKeepsThePageWhenExactlySeventyFourRemain) {
  layout.y = 100;
  layout.reserve(26);
  EXPECT_EQ(layout.page, 1);
  layout.reserve(26.5);
  EXPECT_EQ(layout.page, 2);
  EXPECT_DOUBLE_EQ(layout.y, 786);
}

TEST_F(PdfLayoutTest, ParagraphContinuesLineByLineWithoutRepeatingItsHeading) {
  layout.y = 140;
  layout.setHeading("Section");
  layout.paragraph("one two three four five six", 10, 30, 48, false);  // one word a line
  EXPECT_EQ(layout.page, 2);
  // Page 1 holds the heading and the two lines that fit above 74; page 2 the rest, no second heading.
  EXPECT_NE(doc.pages[0].find("48.00 124.00 m 547.00 124.00 l S"), std::string::npos);
  EXPECT_EQ(doc.content.find(" l S"), std::string::npos);
  EXPECT_DOUBLE_EQ(layout.y, 786 - 13 * 4);  // lines 3 to 6
}

TEST_F(PdfLayoutTest, LabelValueRowsGrowWithWrappedLabelsAndNotes) {
  struct Case {
    std::string label, value, note;
    double height;
  } cases[] = {
      {"", "v", "", 13.5},
      {"Label", "value", "short", 13.5},  // the note fits on the value's line
      {std::string(30, 'x') + " " + std::string(30, 'x'), "v", "", 12.5 + 13.5},
      {"Label", std::string(55, 'v'), std::string(70, 'n') + " " + std::string(70, 'n'), 2 * 11.5 + 13.5},
  };
  for (const auto& c : cases) {
    layout.y = 700;
    layout.labelValue(c.label, c.value, c.note);
    EXPECT_DOUBLE_EQ(700 - layout.y, c.height) << c.label << " / " << c.note;
  }
  // A note too long for the value's line wraps in the column right of the value, from its line.
  const std::string note = std::string(40, 'n') + " " + std::string(40, 'n');
  doc.content.clear();
  layout.y = 700;
  layout.labelValue("Label", "agrees", note);
  EXPECT_DOUBLE_EQ(700 - layout.y, 11.5 + 13.5);
  char first[64], second[64];
  const double beside = 238 + doc.textWidth(9.5, "agrees") + 10;
  std::snprintf(first, sizeof first, "BT /F1 8.50 Tf %.2f 700.00 Td", beside);
  std::snprintf(second, sizeof second, "BT /F1 8.50 Tf %.2f 688.50 Td", beside);
  EXPECT_NE(doc.content.find(first), std::string::npos) << doc.content;
  EXPECT_NE(doc.content.find(second), std::string::npos) << doc.content;

  doc.content.clear();
  layout.y = 700;
  layout.labelValue("L", "V", "note");
  // The note sits inline, right-aligned to 547: four characters at 8.5 points.
  EXPECT_NE(doc.content.find("BT /F1 8.50 Tf 530.00 700.00 Td"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 9.50 Tf 238.00 700.00 Td"), std::string::npos);
}

TEST_F(PdfLayoutTest, ShadedBoxDrawsBodyBoldWithoutHeadline) {
  layout.y = 700;
  layout.shadedBox(toneShade("red"), "", "", {"body"});
  EXPECT_NE(doc.content.find("q 0.800 g 48.00 670.00 499.00 30.00 re f Q"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 11.00 Tf 56.00 681.00 Td 2 Tr"), std::string::npos);
  EXPECT_DOUBLE_EQ(layout.y, 700 - 30 - 14);

  doc.content.clear();
  layout.y = 700;
  layout.shadedBox(toneShade("grey"), "!", "Head", {"body"});
  // h = 13.5 + 20 + 8 + 2 + 8; badge at 56, headline after the badge's width plus 6.
  EXPECT_NE(doc.content.find("q 0.900 g 48.00 648.50 499.00 51.50 re f Q"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 18.00 Tf 56.00 676.00 Td 0 Tr"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 16.00 Tf 71.00 676.00 Td 2 Tr"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 10.50 Tf 56.00 659.50 Td 0 Tr"), std::string::npos);
}

TEST_F(PdfLayoutTest, FooterLabelIsRightAlignedToTheContentEdge) {
  layout.page = 12;
  layout.drawFooter();
  // "page 12" is 7 characters of 3.75 points.
  EXPECT_NE(doc.content.find("BT /F1 7.50 Tf 520.75 48.00 Td"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 7.50 Tf 48.00 48.00 Td"), std::string::npos);
  EXPECT_NE(doc.content.find("BT /F1 7.50 Tf 48.00 38.50 Td"), std::string::npos);
}

TEST(PdfLayout, ToneShadeComparesExactly) {
  EXPECT_EQ(toneShade("red"), 0.8);
  EXPECT_EQ(toneShade("blue_grey"), 0.86);
  EXPECT_EQ(toneShade("grey"), 0.9);
  EXPECT_EQ(toneShade("Red"), 0.94);
  EXPECT_EQ(toneShade(""), 0.94);
}

}  // namespace
}  // namespace xk::pdf_layout_test
