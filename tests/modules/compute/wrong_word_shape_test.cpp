#include "modules/compute/wrong_word_shape.h"

#include <gtest/gtest.h>

#include <utility>

namespace xk::wrong_word_shape_test {
namespace {

constexpr uint32_t kUnwritten = 0x7F7F7F7Fu;

struct Place {
  int r, c;
  uint32_t xor_bits = 1;
};

// An n x n row-major answer of ones with the given places flipped.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> answers(int n, const std::vector<Place>& wrong) {
  std::vector<uint32_t> right(size_t(n) * n, 1u), card = right;
  for (const Place& p : wrong) card[size_t(p.r) * n + p.c] ^= p.xor_bits;
  return {card, right};
}

TEST(LocaliseWrongWords, TextsInTheirOrder) {
  struct Case {
    const char* name;
    int n;
    std::vector<Place> wrong;
    std::string text;
  };
  const Case cases[] = {
      {"none", 8, {}, "no wrong word"},
      {"one", 16, {{5, 9}}, "one element (row 5, column 9)"},
      {"row with column period", 256, {{7, 0}, {7, 4}, {7, 8}, {7, 12}, {7, 16}, {7, 20}},
       "row 7, 6 words, columns 0 mod 4"},
      {"row, period not accepted (4^4 < 1000)", 256, {{7, 0}, {7, 4}, {7, 8}, {7, 12}, {7, 16}}, "row 7, 5 words"},
      {"column with row period", 64, {{3, 2}, {13, 2}, {23, 2}, {33, 2}}, "column 2, 4 words, rows 3 mod 10"},
      {"tile cut at n-1", 20, {{16, 8}, {17, 9}, {19, 15}}, "one 16x8 tile (rows 16-19, columns 8-15), 3 words"},
      {"same place", 64, {{3, 5}, {19, 13}, {35, 21}}, "the same place (row 3, column 5) of 3 tiles"},
      {"same place before periods", 64, {{3, 5}, {19, 13}, {35, 21}, {51, 29}},
       "the same place (row 3, column 5) of 4 tiles"},
      {"both periods", 64, {{0, 0}, {10, 10}, {20, 20}, {30, 30}},
       "a period along both axes: rows 0 mod 10, columns 0 mod 10, 4 words over 4 tiles"},
      {"scatter", 64, {{0, 0}, {21, 17}, {40, 3}}, "scattered: 3 words over 3 rows, 3 columns, 3 tiles"},
  };
  for (const Case& c : cases) {
    const auto [card, right] = answers(c.n, c.wrong);
    const WrongWordShape s = localiseWrongWords(card, right, c.n);
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.wrong_words, c.wrong.size()) << c.name;
    EXPECT_EQ(s.signature == 0, c.wrong.empty()) << c.name;
  }
}

TEST(LocaliseWrongWords, UnwrittenWordsAreNeitherWrittenNorWrong) {
  std::vector<uint32_t> right(16, 1u), card(16, kUnwritten);
  WrongWordShape s = localiseWrongWords(card, right, 4);
  EXPECT_EQ(s.text, "no wrong word");
  EXPECT_EQ(s.signature, 0u);
  EXPECT_EQ(s.rows_touched + s.columns_touched + s.tiles_touched, 0);
  card[0] = 2;   // wrong
  card[5] = 3;   // wrong
  card[10] = 1;  // right
  card[15] = 1;  // right: 2 of 4 written words are wrong
  s = localiseWrongWords(card, right, 4);
  EXPECT_EQ(s.text, "most of the call: 2 of 4 written words");
}

TEST(LocaliseWrongWords, SignatureDependsOnPlacesDifferencesAndSizeOnly) {
  auto [card, right] = answers(32, {{1, 2, 0x10}, {20, 30, 0x3}});
  const uint64_t sig = localiseWrongWords(card, right, 32).signature;
  // Other values with the same bit differences at the same places.
  std::vector<uint32_t> right2(right.size(), 0xABCD0000u), card2 = right2;
  card2[1 * 32 + 2] ^= 0x10;
  card2[20 * 32 + 30] ^= 0x3;
  EXPECT_EQ(localiseWrongWords(card2, right2, 32).signature, sig);
  card2[20 * 32 + 30] ^= 0x4;
  EXPECT_NE(localiseWrongWords(card2, right2, 32).signature, sig);
  auto [card3, right3] = answers(33, {{1, 2, 0x10}, {20, 30, 0x3}});
  EXPECT_NE(localiseWrongWords(card3, right3, 33).signature, sig);
  EXPECT_LT(sig, uint64_t{1} << 52);
}

TEST(LocaliseWrongWords, SixtyFourBitHalvesFoldIntoOneDifference) {
  std::vector<uint64_t> right(64, 5), high = right, low = right;
  high[9] ^= uint64_t{0x80} << 32;
  low[9] ^= 0x80;
  EXPECT_EQ(localiseWrongWords(high, right, 8).signature, localiseWrongWords(low, right, 8).signature);
  std::vector<uint64_t> unwritten(64, 0x7F7F7F7F7F7F7F7FULL);
  EXPECT_EQ(localiseWrongWords(unwritten, right, 8).text, "no wrong word");
}

TEST(TransposeWords, ColumnMajorToRowMajor) {
  const std::vector<uint32_t> col_major = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // column 0 is 1, 2, 3
  EXPECT_EQ(transposeWords(col_major, 3), (std::vector<uint32_t>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
}

}  // namespace
}  // namespace xk::wrong_word_shape_test
