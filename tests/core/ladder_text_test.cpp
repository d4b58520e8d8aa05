#include "core/ladder_text.h"

#include <gtest/gtest.h>

namespace xk::ladder_text_test {
namespace {

using std::nullopt;

constexpr const char* kReproduced = "reproduced";
constexpr const char* kOtherWords =
    "not reproduced with the finding's words, but repeats came back wrong in other words or bits -- no one-off: the "
    "card's wrong answers change";
constexpr const char* kUnfinished =
    "not reproduced in the repeats that ran -- the fresh context did not finish them, so nothing is concluded about a "
    "one-off";
constexpr const char* kOneOff = "not reproduced: a one-off, kept in the card's history";
constexpr const char* kLeftAtFill =
    "not reproduced in the repeats that wrote their answer -- some left words at the fill, so nothing is concluded "
    "about a one-off";

TEST(LadderText, TheVerdictOfALadderWithAFreshContext) {
  struct Case {
    double same, fresh_same, other, repeats, fresh_repeats, unwritten;
    const char* verdict;
  } cases[] = {
      {0, 1, 0, 5, 5, 0, kReproduced},      // either context is enough
      {0.6, 0.6, 0, 5, 5, 0, kOneOff},      // each count is cut before the sum
      {0, 0, 2, 1, 1, 0, kOtherWords},      // other words win over a short repeat count
      {0, 0, 0, 5, 4, 0, kUnfinished},
      {0, 0, 0, 5, 5, 0, kOneOff},
      {0, 0, 0, 5, 5, 1, kLeftAtFill},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(ladderVerdictText(c.same, c.fresh_same, c.other, c.repeats, c.fresh_repeats, c.unwritten), c.verdict)
        << c.same << " " << c.fresh_same << " " << c.repeats << " " << c.fresh_repeats << " " << c.unwritten;
}

TEST(LadderText, TheFullLadderLine) {
  EXPECT_EQ(formatLadderText(5, 0, 5, 0, 0, 12, 1, 4660.0, 0, 0),
            std::string("ladder: ") + kOneOff +
                " -- 0 of 5 repeats gave the same words, 0 of 5 in a fresh context; inputs read back from the card as "
                "sent (0 input halves changed); 12 wrong word(s) recomputed on the host; stack ruled out; signature "
                "0x0000000001234");
  EXPECT_EQ(formatLadderText(5, 3, 5, 2, 7, 12, 0, nullopt, 0, 0),
            "ladder: reproduced -- 3 of 5 repeats gave the same words, 2 of 5 in a fresh context; input corruption in "
            "the card's memory (7 input halves changed); 12 wrong word(s) recomputed on the host; stack not ruled out");
}

TEST(LadderText, TheUnitLevels) {
  struct Case {
    std::optional<double> fp32_words, fp32_outside, sm_wrong, sm_count, sm_code;
    const char* text;
  } cases[] = {
      {0.0, 7.0, nullopt, nullopt, nullopt, "L3b: 0 wrong word(s) on the FP32 units, 7 outside the bound -- nothing judged"},
      {4.0, 0.0, nullopt, nullopt, nullopt, "L3b: 4 wrong word(s) on the FP32 units, 0 outside the bound -- the tensor unit"},
      {4.0, 1.0, 0.0, 1.0, nullopt,
       "L3b: 4 wrong word(s) on the FP32 units, 1 outside the bound -- not the tensor unit alone; L4: the SM variant "
       "gave the model's answer in both layouts"},
      {4.0, nullopt, 3.0, 2.0, nullopt, "L4: 3 wrong word(s) in the SM variant over 2 SM(s), not tied to one"},
      {nullopt, nullopt, 3.0, 1.0, 17.0, "L4: 3 wrong word(s) in the SM variant, tied to SM 17"},
      {nullopt, 1.0, 3.0, nullopt, 17.0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatUnitLevelsText(c.fp32_words, c.fp32_outside, c.sm_wrong, c.sm_count, c.sm_code), c.text);
}

TEST(LadderText, TheShortLadderLine) {
  EXPECT_EQ(formatShortLadderText(4, 0, 0, 0, nullopt),
            "ladder: not reproduced in its own context -- no fresh context is climbed here, so nothing is concluded "
            "about a one-off -- 0 of 4 repeats gave the same words");
  EXPECT_EQ(formatShortLadderText(4, 0, 0, 1, nullopt),
            "ladder: not reproduced in the repeats that wrote their answer -- nothing is concluded -- 0 of 4 repeats "
            "gave the same words");
  EXPECT_EQ(formatShortLadderText(4, 0, 2, 1, nullopt),
            std::string("ladder: ") + kOtherWords + " -- 0 of 4 repeats gave the same words");
  EXPECT_EQ(formatShortLadderText(4, 4, 0, 0, 255.0),
            "ladder: reproduced -- 4 of 4 repeats gave the same words; signature 0x00000000000ff");
}

}  // namespace
}  // namespace xk::ladder_text_test
