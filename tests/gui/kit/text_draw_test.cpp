#include "gui/kit/text_draw.h"

#include "tests/gui/gui_test_env.h"

#include <gtest/gtest.h>

#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <string>
#include <vector>

namespace xk::gui::text_draw_test {
namespace {

using Tokens = std::vector<std::string>;

TEST(BreakTokens, LatinBreaksAfterBlanksAndWideTextBetweenCharacters) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"two words", {"two ", "words"}},
      {"a  b", {"a ", " ", "b"}},
      // Ideographs break between each other.
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", {"\xE4\xB8\x80", "\xE4\xBA\x8C", "\xE4\xB8\x89"}},
      // Never before U+FF0C or U+3002.
      {"\xE4\xB8\x80\xEF\xBC\x8C\xE4\xBA\x8C\xE3\x80\x82", {"\xE4\xB8\x80\xEF\xBC\x8C", "\xE4\xBA\x8C\xE3\x80\x82"}},
      // Never after U+FF08.
      {"\xE4\xB8\x80\xEF\xBC\x88\xE4\xBA\x8C", {"\xE4\xB8\x80", "\xEF\xBC\x88\xE4\xBA\x8C"}},
      // An invalid lead byte is one byte of its own, kept as it was.
      {std::string("a\xFF" "b"), {std::string("a\xFF" "b")}},
      {std::string("\xE4\xB8\x80\xFF"), {"\xE4\xB8\x80", "\xFF"}},
      // A sequence cut short by the end is one byte at a time.
      {std::string("x\xE4\xB8"), {std::string("x\xE4\xB8")}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(breakTokens(c.text), c.tokens) << c.text;
}

TEST(Markup, BoldPiecesAlternateAndAnUnclosedTagRunsToTheEnd) {
  const auto runs = markupRuns("a <b>b</b> c <b>d", Face::MonoRegular, 1, Face::MonoBold, 2);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].text, "a ");
  EXPECT_EQ(runs[1].text, "b");
  EXPECT_EQ(runs[1].face, Face::MonoBold);
  EXPECT_EQ(runs[2].text, " c ");
  EXPECT_EQ(runs[3].text, "d");
  EXPECT_EQ(runs[3].colour, 2);

  const auto stray = markupRuns("x</b>y", Face::MonoRegular, 1, Face::MonoBold, 2);
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0].text, "x</b>y");
  EXPECT_EQ(stray[0].face, Face::MonoRegular);
}

TEST(LabelSplit, TheFirstColonEndsTheHeadUnlessTheTextBeginsWithIt) {
  EXPECT_EQ(labelSplitPos("Power: 300 W"), 6u);
  EXPECT_EQ(labelSplitPos(": 300"), std::nullopt);
  EXPECT_EQ(labelSplitPos("no colon"), std::nullopt);
  EXPECT_EQ(labelSplitPos("\xE6\xB8\xA9\xEF\xBC\x9A" "80 a:b"), 6u);  // full-width colon first
  const auto runs = labelRuns("Power: 300 W", Face::MonoRegular, 1, Face::MonoBold, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, "Power:");
  EXPECT_EQ(runs[1].text, " 300 W");
}

class TextMetrics : public test::GuiFacesTest {};

TEST_F(TextMetrics, TrackingCountsTheSpacingAfterTheLastCharacter) {
  const int plain = textWidth("abc", Face::MonoRegular, 10);
  EXPECT_EQ(textWidth("abc", Face::MonoRegular, 10, 0.1), plain + 3);
  EXPECT_EQ(textWidth("a", Face::MonoRegular, 10, 0.5), textWidth("a", Face::MonoRegular, 10) + 5);
}

TEST_F(TextMetrics, EllipsizeKeepsWhatFitsAndGivesTheEllipsisAloneWhenNothingDoes) {
  EXPECT_EQ(ellipsize("short", Face::MonoRegular, 12, 500), "short");
  const std::string cut = ellipsize("a rather long line of text", Face::MonoRegular, 12, 80);
  EXPECT_LE(textWidth(cut, Face::MonoRegular, 12), 80);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(ellipsize("wide", Face::MonoRegular, 12, 1), "\xE2\x80\xA6");
  // A multi-byte character is removed whole.
  const std::string accented = ellipsize("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", Face::MonoRegular, 12,
                                         textWidth("\xC3\xA9\xC3\xA9\xE2\x80\xA6", Face::MonoRegular, 12));
  EXPECT_EQ(accented, "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

TEST_F(TextMetrics, WrappingCountsLinesByFeedsAndWidth) {
  const auto one = [](const std::string& text) { return std::vector<TextRun>{{text, Face::MonoRegular, kBodyText}}; };
  struct Case {
    std::string text;
    int width;
    int lines;
  };
  const int word = textWidth("word", Face::MonoRegular, 14);
  const Case cases[] = {
      {"a\n\nb", 500, 3},                // the middle line is empty
      {"a\n", 500, 1},                   // a trailing feed adds no line
      {"", 500, 0},
      {"word word word", word + 2, 3},   // the trailing blank does not count against the width
      {"word word word", 3 * word + 2 * textWidth(" ", Face::MonoRegular, 14), 1},
      {"unbreakablelongtoken x", 10, 2},  // an over-wide token stands alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapRuns(one(c.text), 0, 0, c.width, 14, 23, false), 23 * c.lines) << c.text;
  }
  // Runs of two styles wrap as one text.
  const std::vector<TextRun> two = {{"word ", Face::MonoRegular, 1}, {"word", Face::MonoBold, 2}};
  EXPECT_EQ(wrapRuns(two, 0, 0, 1000, 14, 23, false), 23);
  EXPECT_EQ(wrapCaps("", 0, 0, 100, kMutedText, false), 18);
}

// A window that draws one wrapped text on the window's background.
class WrappedText : public Fl_Widget {
 public:
  WrappedText(int x, int y, int w, int h, std::string text) : Fl_Widget(x, y, w, h), m_text(std::move(text)) {}
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    wrapRuns({{m_text, Face::MonoRegular, kBodyText}}, x(), y(), w(), 14, 23, true);
  }

 private:
  std::string m_text;
};

// The columns of a row band of the window that hold a pixel other than the window's ground.
std::vector<int> inkColumns(Fl_Window* window, int top, int bottom) {
  const int w = window->w(), h = bottom - top;
  std::vector<uchar> pixels(static_cast<size_t>(w) * h * 3);
  window->make_current();
  fl_read_image(pixels.data(), 0, top, w, h);
  std::vector<int> columns;
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      const uchar* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      if (((p[0] << 16) | (p[1] << 8) | p[2]) != kWindowGround) {
        columns.push_back(x);
        break;
      }
    }
  }
  return columns;
}

TEST_F(TextMetrics, RightToLeftLinesEndAtXPlusWidth) {
  // Hebrew words, wrapped into three or more lines of a 200 px column at x 40.
  const std::string hebrew =
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D \xD7\x91\xD7\x93\xD7\x99\xD7\xA7\xD7\x94 "
      "\xD7\x9B\xD7\xA8\xD7\x98\xD7\x99\xD7\xA1 \xD7\x96\xD7\x99\xD7\x9B\xD7\xA8\xD7\x95\xD7\x9F \xD7\xAA\xD7\xA7\xD7\x99\xD7\x9F "
      "\xD7\xA9\xD7\x92\xD7\x99\xD7\x90\xD7\x94 \xD7\x97\xD7\x95\xD7\x9D";
  const int x = 40, width = 200;
  Fl_Window window(320, 160, "rtl");
  window.color(toColor(kWindowGround));
  WrappedText text(x, 10, width, 140, hebrew);
  window.end();
  const int height = wrapRuns({{hebrew, Face::MonoRegular, kBodyText}}, x, 10, width, 14, 23, false);
  ASSERT_GE(height, 23 * 2) << "the line must wrap";
  test::showAndSettle(&window);
  for (int top = 10; top < 10 + height; top += 23) {
    const std::vector<int> ink = inkColumns(&window, top + 4, top + 19);
    ASSERT_FALSE(ink.empty()) << "line at " << top;
    // Each line ends at x + width (the last glyph's side bearing aside) and starts well right of x.
    EXPECT_GE(ink.back(), x + width - 6) << "line at " << top;
    EXPECT_LE(ink.back(), x + width) << "line at " << top;
    EXPECT_GT(ink.front(), x + 8) << "line at " << top;
  }
  window.hide();
}

}  // namespace
}  // namespace xk::gui::text_draw_test
