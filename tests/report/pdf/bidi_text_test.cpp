#include "report/pdf/bidi_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::bidi_text_test {
namespace {

using Cps = std::vector<uint32_t>;

TEST(BidiText, DecodeIsLenientAndEncodeRoundTrips) {
  struct Case {
    std::string bytes;
    Cps cps;
  } cases[] = {
      {"A\xC3\xA9", {'A', 0xE9}},
      {"\x80x", {0xFFFD, 'x'}},              // a lone continuation byte takes one byte
      {"a\xE4\xB8", {'a', 0xFFFD, 0xFFFD}},  // a 3-byte lead cut short by the end of the text
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xFF", {0xFFFD}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8(c.bytes), c.cps) << c.bytes;
  EXPECT_EQ(encodeUtf8({'A', 0xE9, 0x4E2D, 0x1F600}), "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(BidiText, HasRtlTextCoversTheRightToLeftRanges) {
  EXPECT_TRUE(hasRtlText("abc \xD7\xA9"));      // Hebrew shin
  EXPECT_TRUE(hasRtlText("\xD8\xA8"));          // Arabic beh
  EXPECT_TRUE(hasRtlText("\xEF\xBB\xBF"));      // U+FEFF
  EXPECT_FALSE(hasRtlText("GPU \xE4\xB8\xAD"));  // Latin and CJK
  EXPECT_FALSE(hasRtlText(""));
}

TEST(BidiText, ShapesArabicLettersByTheirNeighbours) {
  const uint32_t beh = 0x0628, lam = 0x0644, alef = 0x0627, fatha = 0x064E, hamza = 0x0621;
  struct Case {
    Cps in, out;
  } cases[] = {
      {{beh}, {0xFE8F}},
      {{beh, beh, beh}, {0xFE91, 0xFE92, 0xFE90}},
      {{lam, alef}, {0xFEFB}},
      {{beh, lam, fatha, alef}, {0xFE91, 0xFEFC, fatha}},  // lam-alef after a dual-joining letter
      {{beh, hamza}, {0xFE8F, 0xFE80}},                    // hamza joins nothing, so beh stays isolated
      {{beh, beh, hamza}, {0xFE91, 0xFE90, 0xFE80}},
      {{alef, beh}, {0xFE8D, 0xFE8F}},                     // alef does not join forward
      {{beh, fatha, beh}, {0xFE91, fatha, 0xFE90}},        // marks are skipped
      {{0x0677}, {0xFBDD}},
      {{'x', beh}, {'x', 0xFE8F}},
  };
  for (const auto& c : cases) EXPECT_EQ(shapeArabic(c.in), c.out) << encodeUtf8(c.in);
}

TEST(BidiText, VisualOrderReversesRightToLeftRunsOnly) {
  const std::string alef_he = "\xD7\x90", bet_he = "\xD7\x91", gimel_he = "\xD7\x92";
  struct Case {
    std::string in, out;
  } cases[] = {
      // Left-to-right base: only the Hebrew run (with the space between its words) turns.
      {"GPU " + alef_he + bet_he + " " + gimel_he + " ok", "GPU " + gimel_he + " " + bet_he + alef_he + " ok"},
      // Right-to-left base: a Latin word and a number keep reading forward.
      {alef_he + " GPU 123 " + bet_he, bet_he + " GPU 123 " + alef_he},
      // Brackets inside the right-to-left part are mirrored.
      {alef_he + " (" + bet_he + ")", "(" + bet_he + ") " + alef_he},
      // A neutral run between left-to-right and right-to-left takes the base direction.
      {"a, " + alef_he, "a, " + alef_he},
  };
  for (const auto& c : cases) EXPECT_EQ(visualOrder(c.in), c.out) << c.in;
}

TEST(BidiText, NumbersAndMarksKeepTheirPlaceInArabic) {
  const uint32_t theh = 0x062B, beh = 0x0628, fatha = 0x064E;
  // "3 s" in Arabic reads number first: drawn left to right, the unit stands at the left.
  EXPECT_EQ(decodeUtf8(visualOrder(encodeUtf8({'3', 0xA0, theh}))), (Cps{0xFE99, 0xA0, '3'}));
  EXPECT_EQ(decodeUtf8(visualOrder(encodeUtf8({'2', '5', '0', ' ', beh}))), (Cps{0xFE8F, ' ', '2', '5', '0'}));
  // A mark is drawn after its letter, over it.
  EXPECT_EQ(decodeUtf8(visualOrder(encodeUtf8({beh, fatha, beh}))), (Cps{0xFE90, 0xFE91, fatha}));
}

TEST(BidiText, VisualOrderShapesArabicBeforeReversing) {
  // beh beh beh reads FE91 FE92 FE90 in logical order, so left to right it is FE90 FE92 FE91.
  EXPECT_EQ(decodeUtf8(visualOrder("\xD8\xA8\xD8\xA8\xD8\xA8")), (Cps{0xFE90, 0xFE92, 0xFE91}));
}

TEST(BidiText, PresentationFormsMapBackToTheirLetters) {
  struct Case {
    uint32_t form;
    Cps letters;
  } cases[] = {
      {0xFE91, {0x0628}},          // beh, initial
      {0xFE90, {0x0628}},          // beh, final
      {0xFEFC, {0x0644, 0x0627}},  // lam-alef, final
      {0xFEF7, {0x0644, 0x0623}},  // lam with alef hamza above, isolated
      {0xFBFE, {0x06CC}},          // farsi yeh, initial
      {0x0628, {0x0628}},          // a letter is itself
      {'A', {'A'}},
  };
  for (const auto& c : cases) EXPECT_EQ(arabicLetters(c.form), c.letters) << std::hex << c.form;
  // Every shaped letter maps back: shaping then mapping gives the text again.
  const Cps text = decodeUtf8("\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1 \xD8\xA7\xD9\x84\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\xA9");
  Cps back;
  for (uint32_t cp : shapeArabic(text)) {
    for (uint32_t letter : arabicLetters(cp)) back.push_back(letter);
  }
  EXPECT_EQ(back, text);
}

// Left-to-right runs inside Arabic text are drawn as typed, whole, at their place in the sentence.
TEST(BidiText, LeftToRightRunsInArabicKeepTheirOrderAndBrackets) {
  const std::string check = "\xD9\x8A\xD9\x81\xD8\xAD\xD8\xB5";   // "it checks"
  const std::string file = "\xD8\xA7\xD9\x84\xD9\x85\xD9\x84\xD9\x81";  // "the file"
  struct Case {
    const char* what;
    std::string text;
    std::string run;  // drawn as one piece, exactly so
  } cases[] = {
      {"a command with its brackets", file + ":  quenvale verify <run.cbor>  (" + check + ")", "quenvale verify <run.cbor>"},
      {"a command ending the text", file + ": quenvale verify <run.cbor>", "quenvale verify <run.cbor>"},
      {"a path with spaces and digits", file + " /tmp/my runs/run 2.cbor " + check, "/tmp/my runs/run 2.cbor"},
      {"a number with a minus sign and a unit", file + " -3 \xC2\xB0" "C " + check, "-3 \xC2\xB0" "C"},
      {"a hash in brackets", check + " (9f86d081884c7d65) " + file, "(9f86d081884c7d65)"},
  };
  for (const auto& c : cases) {
    const std::string drawn = visualOrder(c.text);
    EXPECT_NE(drawn.find(c.run), std::string::npos) << c.what << ": " << drawn;
  }
  // The sentence's own full stop stays with the sentence: drawn at its left end, not after the run.
  EXPECT_EQ(visualOrder(file + " quenvale."), ".quenvale " + visualOrder(file));
}

// A wrapped line of a right-to-left paragraph keeps the paragraph's direction even when it holds
// no Arabic letter, and the brackets drawn mirrored are copied as typed.
TEST(BidiText, ForcedRightToLeftLinesAndTypedBrackets) {
  EXPECT_EQ(visualOrder("quenvale verify <run.cbor>", ParagraphDirection::right_to_left),
            "quenvale verify <run.cbor>");
  EXPECT_EQ(visualOrder("5 s, 3 W", ParagraphDirection::right_to_left), "3 W ,5 s");
  const std::string alef = "\xD7\x90";
  const std::vector<DisplayChar> chars = displayOrder(alef + " (" + alef + ")");
  std::string shown, typed;
  for (const DisplayChar& c : chars) {
    shown += encodeUtf8({c.shown});
    typed += encodeUtf8({c.typed});
  }
  EXPECT_EQ(shown, "(" + alef + ") " + alef);
  EXPECT_EQ(typed, ")" + alef + "( " + alef);
  // Isolate controls a text already holds are not drawn.
  EXPECT_EQ(visualOrder(alef + " \xE2\x81\xA6" "a\xE2\x81\xA9"), "a " + alef);
}

TEST(BidiText, TextWithoutRightToLeftComesBackByteForByte) {
  for (std::string text : {"Health report (GPU 0) [ok]", "\xE6\xB5\x8B\xE8\xAF\x95", "bad \xC3 utf8 \x80"}) {
    EXPECT_EQ(visualOrder(text), text);
  }
  EXPECT_EQ(mirrorBracket('{'), static_cast<uint32_t>('}'));
  EXPECT_EQ(mirrorBracket('a'), static_cast<uint32_t>('a'));
}

}  // namespace
}  // namespace xk::bidi_text_test
