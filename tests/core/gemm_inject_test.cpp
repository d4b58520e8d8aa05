#include "core/gemm_inject.h"

#include <gtest/gtest.h>

namespace xk::gemm_inject_test {
namespace {

TEST(ParseFp16Inject, ValuesAndTheirRequests) {
  struct Case {
    const char* value;
    bool armed;
    InjectShape shape;
    int64_t index;
    uint32_t mask;
    bool always;
  };
  const Case cases[] = {
      {nullptr, false, InjectShape::element, -1, 0x1, false},
      {"", false, InjectShape::element, -1, 0x1, false},
      {"row:17", true, InjectShape::row, 17, 0x1, false},
      {"tile:5:80000000:always", true, InjectShape::tile, 5, 0x80000000u, true},
      {"row:3\n", true, InjectShape::row, 3, 0x1, false},
      {"row:3 ", true, InjectShape::row, 3, 0x1, false},
      {"element:5:100000000", true, InjectShape::element, 5, 0x1, false},  // no bit in the 32-bit word
      {"row", false, InjectShape::element, -1, 0x1, false},
      {"Row:1", false, InjectShape::element, -1, 0x1, false},
      {" row:1", false, InjectShape::element, -1, 0x1, false},
      {"row::always", false, InjectShape::row, -1, 0x1, false},
  };
  for (const Case& c : cases) {
    const ExactInject e = parseFp16Inject(c.value);
    const std::string name = c.value ? c.value : "(null)";
    EXPECT_EQ(e.armed(), c.armed) << name;
    EXPECT_EQ(e.index, c.index) << name;
    EXPECT_EQ(e.mask, c.mask) << name;
    EXPECT_EQ(e.always, c.always) << name;
    if (c.armed) {
      EXPECT_EQ(e.shape, c.shape) << name;
      EXPECT_STREQ(e.env_name, "XK_FP16_INJECT") << name;
    }
    EXPECT_TRUE(e.note.empty()) << name;
  }
}

TEST(ParseFp16Inject, MalformedValuesSayWhyOnStandardError) {
  testing::internal::CaptureStderr();
  parseFp16Inject("Row:1");
  parseFp16Inject("element:5:100000000");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("XK_FP16_INJECT=\"Row:1\" names no shape (element, row, column, tile) -- NOT armed.\n"),
            std::string::npos);
  EXPECT_NE(err.find("XK_FP16_INJECT=5:100000000 has no mask bit in the 32-bit word -- using the default (0x1) at "
                     "element 5."),
            std::string::npos);
}

TEST(PlannedInjectWords, ShapesOverA1024Product) {
  const int n = 1024;
  const auto row = plannedInjectWords(parseFp16Inject("row:17"), n);
  ASSERT_EQ(row.size(), 1024u);
  EXPECT_EQ(row.front(), 17408u);
  EXPECT_EQ(row.back(), 18431u);
  const auto tile = plannedInjectWords(parseFp16Inject("tile:5:80000000:always"), n);
  ASSERT_EQ(tile.size(), 128u);
  EXPECT_EQ(tile.front(), 40u);
  EXPECT_EQ(tile.back(), 15407u);
  const auto last = plannedInjectWords(parseFp16Inject("tile:8191"), n);
  EXPECT_EQ(last.front(), 1008u * 1024 + 1016);
  EXPECT_EQ(last.back(), 1023u * 1024 + 1023);
  const auto column = plannedInjectWords(parseFp16Inject("column:2"), 4);
  EXPECT_EQ(column, (std::vector<uint64_t>{2, 6, 10, 14}));
  EXPECT_TRUE(plannedInjectWords(parseFp16Inject("row:1024"), n).empty());
  EXPECT_TRUE(plannedInjectWords(ExactInject{}, n).empty());
}

TEST(MakeExactInject, Fp16WinsThenGemmThenTheOutOfRangeNote) {
  const InjectSpec gemm0 = parseGemmInject("0");
  ExactInject e = makeExactInject(nullptr, gemm0, 1024);
  EXPECT_EQ(e.shape, InjectShape::element);
  EXPECT_EQ(e.index, 0);
  EXPECT_STREQ(e.env_name, "XK_GEMM_INJECT");
  EXPECT_EQ(plannedInjectWords(e, 1024), std::vector<uint64_t>{0});
  EXPECT_EQ(describeExactInject(e),
            "element 0 of the exact FP16 product XOR'd with 0x1 on the GPU before the readback, in the C1 input's "
            "last call (XK_GEMM_INJECT)");

  e = makeExactInject("row:2:ff", gemm0, 1024);
  EXPECT_EQ(e.shape, InjectShape::row);
  EXPECT_STREQ(e.env_name, "XK_FP16_INJECT");

  e = makeExactInject("tile:8192", InjectSpec{}, 1024);
  EXPECT_TRUE(e.armed());
  EXPECT_EQ(e.note,
            "XK_FP16_INJECT names 16x8 tile 8192, past the exact FP16 product of 1024 x 1024 -- none of its words was "
            "corrupted, so its clean result proves nothing about the detector.");
  e = makeExactInject("tile:1:4:always", InjectSpec{}, 1024);
  EXPECT_EQ(describeExactInject(e),
            "16x8 tile 1 of the exact FP16 product XOR'd with 0x4 on the GPU before the readback, in every call on "
            "the C1 input, the ladder's repeats included (XK_FP16_INJECT)");
  EXPECT_FALSE(makeExactInject(nullptr, InjectSpec{}, 1024).armed());
}

TEST(ParseGemmInject, AMaskWithoutALowWordBitFallsBackToOne) {
  testing::internal::CaptureStderr();
  const InjectSpec spec = parseGemmInject("7:100000000");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spec.index, 7);
  EXPECT_EQ(spec.mask, 0x1u);
  EXPECT_NE(err.find("XK_GEMM_INJECT=7:100000000 has no mask bit in the 32-bit word"), std::string::npos);
  EXPECT_EQ(parseGemmInject("3:80000000").mask, 0x80000000u);
}

}  // namespace
}  // namespace xk::gemm_inject_test
