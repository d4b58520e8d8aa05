#include "modules/compute/finding_ladder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace xk::finding_ladder_test {
namespace {

constexpr uint32_t kU = 0x7F7F7F7Fu;

FindingLadder finished(int repeats, int same, int other, int unwritten) {
  FindingLadder l;
  l.ran = true;
  l.finding = findingName(2, 0, 1);
  l.shape.text = "one element (row 5, column 9)";
  l.shape.signature = 0xABC;
  l.repeats = repeats;
  l.same_words = same;
  l.other_words = other;
  l.unwritten_calls = unwritten;
  l.inputs_read_back = 2048;
  l.examined = 1;
  return l;
}

TEST(DescribeLadder, ConclusionsInTheirOrder) {
  const std::string head =
      "ladder on the first INT8 finding (family E2 input 0, call 1): shape one element (row 5, column 9), signature "
      "0x0000000000abc";
  struct Case {
    FindingLadder ladder;
    std::string conclusion;
  };
  const Case cases[] = {
      {finished(5, 0, 0, 0),
       "not reproduced in its own context -- no fresh context is climbed here, so nothing is concluded about a "
       "one-off"},
      {finished(5, 1, 2, 1), "reproduced"},
      {finished(5, 0, 2, 1),
       "not reproduced with the finding's words, but repeats came back wrong in other words or bits -- no one-off: "
       "the card's wrong answers change"},
      {finished(5, 0, 0, 1), "not reproduced in the repeats that wrote their answer -- nothing is concluded"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describeLadder(ExactFormat::int8, c.ladder),
              head + "; repeated 5 time(s) on its buffers, " + std::to_string(c.ladder.same_words) +
                  " gave the same words -- " + c.conclusion +
                  "; 0 of 2048 input words read back unlike those sent; the host's answer to 1 wrong word(s) holds "
                  "recomputed word by word");
}

TEST(DescribeLadder, StoppedNotRunChangedInputsAndTheFloatingSentence) {
  FindingLadder l = finished(1, 0, 0, 0);
  l.stopped = "cudaMemcpy(...): an illegal memory access was encountered";
  EXPECT_EQ(describeLadder(ExactFormat::fp32, l).substr(describeLadder(ExactFormat::fp32, l).find("; stopped")),
            "; stopped after 1 repeat(s): cudaMemcpy(...): an illegal memory access was encountered -- its later "
            "steps did not run, and nothing is concluded from it");
  l.ran = false;
  EXPECT_TRUE(describeLadder(ExactFormat::fp32, l).ends_with("; its repeats did not run: the check stopped before them"));

  l = finished(5, 0, 0, 0);
  l.inputs_unlike_sent = 3;
  l.beyond_two_roundings = 1;
  const std::string fp64 = describeLadder(ExactFormat::fp64, l);
  EXPECT_NE(fp64.find("3 of 2048 input words read back unlike those sent -- the wrong words may come from the inputs in "
                      "the card's memory;"),
            std::string::npos);
  EXPECT_TRUE(fp64.ends_with("; 1 of them farther from the chain's word than two roundings of the dot product allow (a "
                             "corrupted value; the rest cannot be told from another order or rounding)"));
  EXPECT_EQ(describeLadder(ExactFormat::int4, l).find("two roundings"), std::string::npos);
}

TEST(ClassifyRepeat, TheFirstUnwrittenWordDecidesThenPlacesAndValues) {
  const std::vector<uint32_t> right = {1, 2, 3, 4};
  const std::vector<uint32_t> finding = {1, 9, 3, 4};  // wrong at word 1
  struct Case {
    std::vector<uint32_t> repeat;
    int expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, kRepeatRight},
      {{1, 9, 3, 4}, kRepeatSame},
      {{1, 8, 3, 4}, kRepeatOther},      // same place, other bits
      {{1, 9, 3, 5}, kRepeatOther},      // an extra wrong word
      {{1, 9, kU, 4}, kRepeatUnwritten}, // otherwise the finding's words
      {{}, kRepeatRight},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyRepeat(c.repeat, finding, right), c.expected);
  const std::vector<uint64_t> r64 = {7, 7}, f64 = {7, 6};
  EXPECT_EQ(classifyRepeat(std::vector<uint64_t>{7, 6}, f64, r64), kRepeatSame);
  EXPECT_EQ(classifyRepeat(std::vector<uint64_t>{0x7F7F7F7F7F7F7F7FULL, 6}, f64, r64), kRepeatUnwritten);
}

TEST(RecomputeWrongWords, TheHostAnswerHoldsOrIsADefectOfThisTool) {
  const int n = 3;
  const std::vector<int8_t> a = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // B = identity
  std::vector<int32_t> right(a.begin(), a.end());
  std::vector<uint32_t> card(right.begin(), right.end());
  card[4] ^= 0x100;  // wrong
  card[7] = kU;      // unwritten: not examined
  FindingLadder l;
  recomputeWrongWords(a, b, right, card, n, l);
  EXPECT_EQ(l.examined, 1u);
  EXPECT_EQ(l.recompute_mismatches, 0u);
  EXPECT_TRUE(checkHostAnswerHolds(ExactFormat::int8, l).ok());

  right[4] += 1;  // a host answer planted wrong
  FindingLadder bad;
  recomputeWrongWords(a, b, right, card, n, bad);
  const Result<Unit> held = checkHostAnswerHolds(ExactFormat::int8, bad);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, FailureKind::inconclusive);
  EXPECT_EQ(held.error().context,
            "exact INT8 check: the host's answer to 1 wrong word(s) differs from its recomputation word by word -- a "
            "defect of this tool, nothing about the card");
  EXPECT_EQ(checkHostAnswerHolds(ExactFormat::fp32, FindingLadder{}).error().context,
            "exact FP32 check: the ladder recomputed none of the finding's wrong words -- the host's answer is not "
            "shown to hold, a defect of this tool");
}

TEST(RecomputeWrongWords, FloatWordsBeyondTwoRoundingsAndTheExaminedLimit) {
  const int n = 2;
  const std::vector<float> a = {1.0f, 2.0f, 3.0f, 4.0f}, b = {1.0f, 0.0f, 0.0f, 1.0f};
  const std::vector<float> right = a;
  std::vector<uint32_t> card(4);
  for (int i = 0; i < 4; ++i) card[i] = std::bit_cast<uint32_t>(right[i]);
  card[0] = std::bit_cast<uint32_t>(std::nextafter(1.0f, 2.0f));  // one ulp: within two roundings
  card[1] = std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity());
  card[2] = std::bit_cast<uint32_t>(300.0f);
  FindingLadder l;
  recomputeWrongWords(a, b, right, card, n, l);
  EXPECT_EQ(l.examined, 3u);
  EXPECT_EQ(l.recompute_mismatches, 0u);
  EXPECT_EQ(l.beyond_two_roundings, 2u);

  const int big = 128;
  std::vector<double> da(size_t(big) * big, 1.0), db = da, dright(da.size(), double(big));
  std::vector<uint64_t> dcard(da.size(), std::bit_cast<uint64_t>(1.0));  // every word wrong
  FindingLadder capped;
  recomputeWrongWords(da, db, dright, dcard, big, capped);
  EXPECT_EQ(capped.examined, kLadderRecomputeLimit);
}

}  // namespace
}  // namespace xk::finding_ladder_test
