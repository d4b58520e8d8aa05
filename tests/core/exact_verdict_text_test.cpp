#include "core/exact_verdict_text.h"

#include <gtest/gtest.h>

namespace xk::exact_verdict_text_test {
namespace {

using std::nullopt;

TEST(ExactVerdictText, BitExactVerdictForms) {
  struct Case {
    double words, answers, differing, unwritten;
    std::optional<double> inputs;
    const char* text;
  } cases[] = {
      // A differing count wins over an unwritten one.
      {1000, 10, 3, 5, nullopt, "NOT bit-exact  (3 of 1000 words differ)"},
      {1000, 10, 0, 5, nullopt, "bit-exact where it ran  (5 of 1000 words not written -- part not measured)"},
      {1000, 10, 0, 0, nullopt,
       "bit-exact  (0 of 1000 words differ, 10 answers; at 95%: failure rate < 2.6e-01 per answer only if answers fail "
       "independently)"},
      {1000, 1, 0, 0, nullopt,
       "bit-exact  (0 of 1000 words differ, 1 answers; at 95%: failure rate < 9.5e-01 per answer only if answers fail "
       "independently)"},
      {1000, 1000, 0, 0, 0.0,
       "bit-exact  (0 of 1000 words differ, 1000 answers; at 95%: failure rate < 3.0e-03 per answer only if answers "
       "fail independently)"},
      {0, 0, 0, 0, nullopt,
       "bit-exact  (0 of 0 words differ, 0 answers; at 95%: failure rate < 1.0e+00 per answer only if answers fail "
       "independently)"},
      {1000, 10, 0, 0, 20.0,
       "bit-exact  (0 of 1000 words differ, 10 answers to 20 inputs; at 95%: failure rate < 1.4e-01 per input for a "
       "fault that needs particular data, < 2.6e-01 per answer only if answers fail independently)"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBitExactVerdict(c.words, c.answers, c.differing, c.unwritten, c.inputs), c.text);
}

TEST(ExactVerdictText, SoakVerdictDerivesItsAnswersFromTheWords) {
  EXPECT_EQ(soakBitExactVerdict(10485760, 0.0, 0, nullopt),
            "bit-exact  (0 of 10485760 words differ, 10 answers; at 95%: failure rate < 2.6e-01 per answer only if "
            "answers fail independently)");
  // Without a differing count: "wrote no output" only when no word at all was written.
  EXPECT_EQ(soakBitExactVerdict(4096, nullopt, 4096, nullopt), "wrote no output -- not measured");
  EXPECT_EQ(soakBitExactVerdict(4096, nullopt, 4095, nullopt), "no valid output -- not measured");
  EXPECT_EQ(soakBitExactVerdict(4096, nullopt, 0, nullopt), "no valid output -- not measured");
}

TEST(ExactVerdictText, OneFormatsVerdictWithCallsThatGaveNoValidOutput) {
  EXPECT_EQ(exactCheckVerdictText(0, 4, 0.0, 0, 0, 2),
            "bit-exact  (0 of 0 words differ, 4 answers; at 95%: failure rate < 5.3e-01 per answer only if answers fail "
            "independently); 2 call(s) came back with no valid output -- not measured");
  EXPECT_EQ(exactCheckVerdictText(0, 4, nullopt, 0, 0, 2), "no valid output -- not measured");
  EXPECT_EQ(exactCheckVerdictText(0, 4, nullopt, 0, 0, 0), "wrote no output -- not measured");
  EXPECT_EQ(exactCheckVerdictText(64, 4, 1.0, 0, 3, 0), "NOT bit-exact  (1 of 64 words differ)");
}

TEST(ExactVerdictText, WordsDifferAndRepeats) {
  EXPECT_EQ(wordsDifferText(ExactFormat::fp32, 4.0, 0), "fma chain: 4 word(s) differ");
  EXPECT_EQ(wordsDifferText(ExactFormat::fp64, 1.0, 3), "fma chain: 1 word(s) differ");
  // A present zero is a count, not a missing one.
  EXPECT_EQ(wordsDifferText(ExactFormat::int4, 0.0, 0), "0 word(s) differ");
  EXPECT_EQ(wordsDifferText(ExactFormat::int8, nullopt, 1), "no valid output -- not measured");
  EXPECT_EQ(wordsDifferText(ExactFormat::int8, nullopt, 0), "wrote no output -- not measured");
  EXPECT_EQ(repeatsFreivaldsText(0, 10, 0),
            "repeats: 0 words unlike the first answer; Freivalds mod 2^61-1: 0 of 10 answers rejected");
  EXPECT_EQ(repeatsFreivaldsText(7, 10, 2),
            "repeats: 7 words unlike the first answer; Freivalds mod 2^61-1: 2 of 10 answers rejected");
}

}  // namespace
}  // namespace xk::exact_verdict_text_test
