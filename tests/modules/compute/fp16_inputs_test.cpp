/*
 * Checks the host-side half conversion and the FP16 input generators by reading the bits of the
 * words they produce. The conversion comes first, against hand-picked boundaries and then against
 * the compiler's half type. The generator tests then decode the produced words with the small bit
 * predicates below, and one fixed seed makes a failure repeatable. The last test turns the plan
 * list into text so that its order, input numbers and call counts are compared in one string.
 */
#include "modules/compute/fp16_inputs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace xk::fp16_inputs_test {
namespace {

constexpr uint64_t kSeed = 0x5EED0F16ULL;

// In a half, 0x7C00 masks the exponent and 0x3FF the fraction. A zero exponent with a nonzero
// fraction is subnormal, and an all-ones exponent is an infinity or, with a nonzero fraction, a
// NaN. The masks leave the sign bit out, so both signs are classed alike.
bool isSubnormal(uint16_t h) { return (h & 0x7C00) == 0 && (h & 0x3FF) != 0; }
bool isZero(uint16_t h) { return (h & 0x7FFF) == 0; }
bool isInfinity(uint16_t h) { return (h & 0x7FFF) == 0x7C00; }
bool isNaN(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

// Turns a refusal into its message so that a table can compare it; an empty string means the
// arguments were accepted. Only std::invalid_argument is caught, so another exception type fails
// the calling test.
std::string refusal(uint8_t family, int n) {
  std::vector<uint16_t> a, b;
  try {
    generateInputs(kSeed, family, n, 0, a, b);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(FloatToHalfRne, BoundaryValues) {
  // The cases sit on rounding ties. 65520 is halfway between 65504, the largest finite half, and
  // 65536, and the even choice is infinity. 2^-25 is half the smallest subnormal and ties to zero,
  // while 1.5 * 2^-25 rounds up to it. 0x1.ffcp-15 is 1023.5 * 2^-24, a tie that carries out of
  // the subnormals into 0x0400. 1 + 2^-11 ties down to 0x3C00, and 1 + 3 * 2^-11 ties up to
  // 0x3C02.
  const struct {
    float x;
    uint16_t h;
  } cases[] = {
      {65504.0f, 0x7BFF},          {65519.0f, 0x7BFF},         {65520.0f, 0x7C00},
      {-65536.0f, 0xFC00},         {0x1p-24f, 0x0001},         {0x1p-25f, 0x0000},
      {0x1.8p-25f, 0x0001},        {0x1p-26f, 0x0000},         {-0x1p-30f, 0x8000},
      {0x1p-14f, 0x0400},          {0x1.ffcp-15f, 0x0400},     {1.0f, 0x3C00},
      {1.0f + 0x1p-11f, 0x3C00},   {1.0f + 0x3p-11f, 0x3C02},  {INFINITY, 0x7C00},
      {-0.0f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToHalfRne(c.x), c.h) << c.x;
  // The fraction 0x402000 shifted right by 13 is 0x201: the quiet bit 0x200 and one payload bit.
  // With the sign and exponent, 0xFC00, that makes 0xFE01.
  EXPECT_EQ(floatToHalfRne(std::bit_cast<float>(0xFFC02000u)), 0xFE01);  // quiet, payload kept below the top bit
}

// The compiler's own half type rounds to nearest, ties to even: it is an independent answer for
// every float that is not a NaN.
TEST(FloatToHalfRne, AgreesWithTheCompilersHalfConversionAcrossTheFloats) {
  int compared = 0;
  // The odd stride varies the low bits as well as the exponent, which a stride of 65536 would
  // leave at zero. The counter has 64 bits because a 32-bit one would wrap and never end the loop.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 65521) {
    const float x = std::bit_cast<float>(static_cast<uint32_t>(bits));
    if (std::isnan(x)) continue;
    const _Float16 h = static_cast<_Float16>(x);
    ASSERT_EQ(floatToHalfRne(x), std::bit_cast<uint16_t>(h)) << std::hex << bits;
    ++compared;
  }
  // The stride gives about 65,550 patterns and 1 in 256 is a NaN, so some 65,300 should be
  // compared. The floor catches a loop that skips too much.
  EXPECT_GT(compared, 60000);
}

TEST(GenerateInputs, RefusesSizesOutsideTheRangeAndC4WhereItsIntegersWouldNotBeExact) {
  const std::string size_text = "generateInputs: needs 1 <= n <= 65536";
  const std::string c4_text = "generateInputs: C4 needs M(n) <= 2048, integers exact in FP16 (n >= 4)";
  const struct {
    uint8_t family;
    int n;
    // Family 4 with n = 0 or -5 expects the size message, so the general range is checked before
    // the C4 limit.
    std::string text;
  } cases[] = {{1, 0, size_text}, {4, 0, size_text}, {3, 65537, size_text}, {4, -5, size_text},
               {4, 1, c4_text},   {4, 2, c4_text},   {4, 3, c4_text},      {4, 4, ""},
               {1, 1, ""},        {6, 3, ""}};
  for (const auto& c : cases) EXPECT_EQ(refusal(c.family, c.n), c.text) << int(c.family) << " n=" << c.n;
}

TEST(GenerateInputs, SameArgumentsSameBitsAndAnotherInputIsUnrelated) {
  for (uint8_t family : {1, 2, 3, 4, 6}) {
    std::vector<uint16_t> a1, b1, a2, b2, a3, b3;
    generateInputs(kSeed, family, 32, 3, a1, b1);
    generateInputs(kSeed, family, 32, 3, a2, b2);
    generateInputs(kSeed, family, 32, 4, a3, b3);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    // Chance matches are allowed, but fewer than a quarter: under 256 of the 1024 words in a 32 x
    // 32 matrix.
    int same = 0;
    for (size_t i = 0; i < a1.size(); ++i) same += a1[i] == a3[i];
    EXPECT_LT(same, static_cast<int>(a1.size()) / 4) << "family " << int(family);
  }
}

TEST(GenerateInputs, FamiliesHoldOnlyTheirKindsOfValues) {
  std::vector<uint16_t> a, b;
  for (uint8_t family : {1, 2}) {
    generateInputs(kSeed, family, 128, 0, a, b);
    for (uint16_t h : a) ASSERT_FALSE(isSubnormal(h) || isInfinity(h) || isNaN(h)) << std::hex << h;
    if (family == 2) {
      for (uint16_t h : b) ASSERT_FALSE(h & 0x8000) << std::hex << h;  // [0, 1): no signs
    }
  }
  generateInputs(kSeed, 3, 128, 0, a, b);
  // Family 3 is held to a stricter rule than 1 and 2: zeros are excluded as well.
  for (uint16_t h : a) ASSERT_FALSE(isZero(h) || isSubnormal(h) || isInfinity(h) || isNaN(h)) << std::hex << h;
}

// n = 1024: M = 128, S = 23, so every element is x * 2^e with |x| <= 128 and e in [-14, 8].
TEST(GenerateInputs, C4WordsAreScaledIntegersWithinTheirBounds) {
  std::vector<uint16_t> a, b;
  generateInputs(kSeed, 4, 1024, 0, a, b);
  int max_e = -100, min_e = 100;
  for (int f = 0; f < 2; ++f)
    for (uint16_t h : f ? b : a) {
      ASSERT_FALSE(isInfinity(h) || isNaN(h) || isSubnormal(h));
      if (isZero(h)) continue;
      const int x = (h >> 10) & 0x1F;
      // Rebuilds the magnitude: the hidden bit adds 1024, and the exponent drops the bias of 15
      // and 10 fraction bits. For 0x3C00, x is 15 and 1024 * 2^-10 gives 1.
      const double v = std::ldexp((h & 0x3FF) + 1024.0, x - 25);
      ASSERT_LE(v, 128.0 * 256.0);
      // The largest power of two dividing the value is at least 2^-14.
      ASSERT_EQ(std::fmod(v, 0x1p-14), 0.0);
      max_e = std::max(max_e, x - 15);
      min_e = std::min(min_e, x - 15);
    }
  EXPECT_GE(max_e, 8);  // 2^8 times a value of at least 1
  // An integer from 64 to 127 has leading exponent 6, so at the smallest scale it leads with 2^-8.
  // One element that low is enough.
  EXPECT_LE(min_e, -14 + 6);
  // n = 4 allows integers up to 2048.
  generateInputs(kSeed, 4, 4, 0, a, b);
  for (uint16_t h : a) EXPECT_FALSE(isInfinity(h) || isNaN(h));
}

TEST(GenerateInputs, C6PlantsItsRowsAndColumns) {
  const int n = 64;
  std::vector<uint16_t> a, b;
  generateInputs(kSeed, 6, n, 0, a, b);
  auto A = [&](int i, int j) { return a[i * n + j]; };
  auto B = [&](int i, int j) { return b[i * n + j]; };
  for (int j = 0; j < n; ++j) EXPECT_TRUE(isSubnormal(A(1, j)) || isZero(A(1, j))) << j;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(isSubnormal(B(i, 17)) || isZero(B(i, 17))) << i;  // 17 mod 16 = 1
  // Neighbours in row 5 of A are negatives of each other and neighbours in column 9 of B are
  // equal, so where that row meets that column the products cancel in pairs.
  for (int j = 1; j < n; j += 2) EXPECT_EQ(A(5, j), A(5, j - 1) ^ 0x8000);
  for (int i = 1; i < n; i += 2) EXPECT_EQ(B(i, 9), B(i - 1, 9));
  int infinities = 0, nans = 0, infinities13 = 0;
  for (int j = 0; j < n; ++j) {
    infinities += isInfinity(A(11, j));
    infinities13 += isInfinity(A(13, j));
    nans += isNaN(B(j, 3));
  }
  EXPECT_EQ(infinities, 1);
  EXPECT_EQ(infinities13, 2);
  EXPECT_EQ(nans, 1);
}

TEST(GenerateAccumInputs, RowsTwoModSixteenAreSignedZerosAndTheAccumulatorHoldsAwkwardValues) {
  const int n = 64;
  std::vector<uint16_t> a, b;
  std::vector<float> c0;
  generateAccumInputs(kSeed, n, 1, a, b, c0);
  ASSERT_EQ(c0.size(), size_t(n) * n);
  for (int row : {2, 18, 34, 50})
    for (int j = 0; j < n; ++j) ASSERT_TRUE(isZero(a[row * n + j]));
  int subnormals = 0, zeros = 0, normals = 0;
  for (float f : c0) {
    const uint32_t w = std::bit_cast<uint32_t>(f);
    // A zero exponent field gives -127. Zeros share that field, so they must be sorted out first
    // for the next branch to mean subnormal.
    const int e = int((w >> 23) & 0xFF) - 127;
    if ((w & 0x7FFFFFFF) == 0) {
      ++zeros;
    } else if (e == -127) {
      ++subnormals;
    } else {
      ++normals;
      // Normal values lie between 2^-30 and just under 2^11, except those with exponent -126, the
      // lowest a normal float has.
      ASSERT_TRUE((e >= -30 && e <= 10) || e == -126) << std::hex << w;
    }
  }
  EXPECT_GT(subnormals, n * n / 3);
  EXPECT_GT(zeros, 0);
  EXPECT_GT(normals, 0);
}

TEST(Fp16PlanList, RepeatedFamiliesThenFreshC4Inputs) {
  // Writes an entry as C<family>/<input>x<calls>, so "C4/1x1" is input 1 of family 4, called once.
  auto list = [](bool c6, int calls, int c4) {
    std::string s;
    for (const Fp16PlanEntry& e : fp16PlanList(c6, calls, c4))
      s += std::string("C").append(std::to_string(e.family)) + "/" + std::to_string(e.input) + "x" + std::to_string(e.calls) + " ";
    return s;
  };
  // Zero calls and zero C4 inputs still give one call per family and one C4 entry.
  EXPECT_EQ(list(false, 0, 0), "C1/0x1 C2/0x1 C3/0x1 C4/0x1 ");
  EXPECT_EQ(list(true, 3, 2), "C1/0x3 C2/0x3 C3/0x3 C6/0x3 C4/0x1 C4/1x1 ");
}

}  // namespace
}  // namespace xk::fp16_inputs_test
