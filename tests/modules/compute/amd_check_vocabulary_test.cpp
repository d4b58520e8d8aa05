#include "modules/compute/amd_check_vocabulary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace xk::amd_mma::amd_check_vocabulary_test {
namespace {

TEST(AmdCheckVocabulary, InstructionNames) {
  EXPECT_STREQ(mmaInstructionName(3), "mfma f32 16x16x4");
  EXPECT_STREQ(mmaInstructionName(4), "wmma f16 16x16x16 (gfx11)");
  EXPECT_STREQ(mmaInstructionName(11), "wmma iu4 16x16x16 (gfx12)");
  EXPECT_STREQ(mmaInstructionName(12), "wmma fp8 16x16x16 (gfx12)");
  EXPECT_STREQ(mmaInstructionName(18), "mfma fp8 16x16x32");
  for (int outside : {-1, 0, 1, 2, 19}) EXPECT_STREQ(mmaInstructionName(outside), "?") << outside;
}

TEST(AmdCheckVocabulary, TheKnownAnswerProblem) {
  const KnownAnswerOperands ops = makeKnownAnswerOperands();
  ASSERT_EQ(ops.a.size(), 1024u);
  ASSERT_EQ(ops.b.size(), 1024u);
  ASSERT_EQ(ops.c.size(), 1024u);
  const float a0[] = {0, 1, 1, 0, -1, 1, 1, 1};
  const float b0[] = {-1, -1, 1, 0, 1, 0, -1, 1};
  const int32_t c0[] = {-5, -1, -3, -1, 5, -3, 2, 2};
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(ops.a[j], a0[j]) << j;
    EXPECT_EQ(ops.b[j], b0[j]) << j;
    EXPECT_EQ(ops.c[j], c0[j]) << j;
  }
  int largest = 0;
  for (int32_t v : ops.c) largest = std::max(largest, std::abs(v));
  EXPECT_LE(largest, 11);
}

TEST(AmdCheckVocabulary, MismatchNote) {
  EXPECT_EQ(mismatchNote("wmma f16 16x16x16 (gfx12)", 1, 1024, 37, 2.5, -3),
            "wmma f16 16x16x16 (gfx12): 1 of 1024 elements wrong, first Out[1][5] = 2.500000 where -3 is right");
  EXPECT_EQ(mismatchNote("wmma iu8 16x16x16 (gfx11)", 7, 1024, 1023, 2139062143.0, 4),
            "wmma iu8 16x16x16 (gfx11): 7 of 1024 elements wrong, first Out[31][31] = 2139062143.000000 where 4 is "
            "right");
}

}  // namespace
}  // namespace xk::amd_mma::amd_check_vocabulary_test
