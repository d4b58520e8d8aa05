#include "hal/sim/sim_mma_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace xk {
namespace {

struct DotCase {
  const char* what;
  SimFloatFormat format;
  uint32_t acc;
  std::vector<uint32_t> a, b;
  uint32_t ampere_ada, hopper_blackwell;  // the f32 word each model writes
};

// Words: f16 1.0 = 0x3C00, 2^-12 = 0x0C00, 2^-13 = 0x0800, +inf = 0x7C00, -inf = 0xFC00, NaN 0x7E00.
TEST(SimMmaModel, FoldsProductsAsTheCardClassDoes) {
  const uint32_t kOne = 0x3C00, kInf = 0x7C00;
  const DotCase cases[] = {
      {"zero products onto zero", kSimF16, 0, {0, 0x8000, 0, 0, 0, 0, 0, 0}, {kOne, kOne, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"zero products onto -0", kSimF16, 0x80000000u, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"smallest subnormal accumulator kept", kSimF16, 1, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 1, 1},
      {"largest subnormal accumulator kept", kSimF16, 0x007FFFFF, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
       0x007FFFFF, 0x007FFFFF},
      {"a NaN operand", kSimF16, 0, {0x7E00, 0, 0, 0, 0, 0, 0, 0}, {kOne, 0, 0, 0, 0, 0, 0, 0}, 0x7FFFFFFF, 0x7FFFFFFF},
      {"a NaN accumulator", kSimF16, 0x7FC00000, {kOne, 0, 0, 0, 0, 0, 0, 0}, {kOne, 0, 0, 0, 0, 0, 0, 0}, 0x7FFFFFFF,
       0x7FFFFFFF},
      {"zero times infinity", kSimF16, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {kInf, 0, 0, 0, 0, 0, 0, 0}, 0x7FFFFFFF, 0x7FFFFFFF},
      {"opposite infinities", kSimF16, 0, {kInf, 0xFC00, 0, 0, 0, 0, 0, 0}, {kOne, kOne, 0, 0, 0, 0, 0, 0}, 0x7FFFFFFF,
       0x7FFFFFFF},
      {"one infinite product onto 1.0", kSimF16, 0x3F800000, {kInf, 0, 0, 0, 0, 0, 0, 0}, {kOne, 0, 0, 0, 0, 0, 0, 0},
       0x7F800000, 0x7F800000},
      {"pairs that cancel", kSimF16, 0, {0x4D00, 0xCD00, 0x3555, 0xB555, 0x0123, 0x8123, 0x7BFF, 0xFBFF},
       {kOne, kOne, kOne, kOne, kOne, kOne, kOne, kOne}, 0, 0},
      // Four products of 2^-25 onto 1.0: cut off 24 bits below the alignment, kept 25 bits below.
      {"tiny products onto 1.0", kSimF16, 0x3F800000, {0x0C00, 0x0C00, 0x0C00, 0x0C00, 0, 0, 0, 0},
       {0x0800, 0x0800, 0x0800, 0x0800, 0, 0, 0, 0}, 0x3F800000, 0x3F800001},
      {"e4m3 NaN", kSimE4m3, 0, {0x7F}, {0x38}, 0x7FFFFFFF, 0x7FFFFFFF},
      {"e4m3 largest finite (448) times 1", kSimE4m3, 0, {0x7E}, {0x38}, 0x43E00000, 0x43E00000},
      {"e5m2 infinity", kSimE5m2, 0, {0x7C}, {0x3C}, 0x7F800000, 0x7F800000},
      {"tf32 ignores the low 13 bits", kSimTf32, 0, {0x3F801FFF}, {0x40000000}, 0x40000000, 0x40000000},
      {"bf16 1 times 3 onto 0.5", kSimBf16, 0x3F000000, {0x3F80}, {0x4040}, 0x40600000, 0x40600000},
      {"bf16 2^-100 times 2^-30 is an f32 subnormal", kSimBf16, 0, {0x0D80}, {0x3080}, 0x00080000, 0x00080000},
  };
  const SimMmaModel* ampere = simMmaModel("ampere_ada");
  const SimMmaModel* hopper = simMmaModel("hopper_blackwell");
  ASSERT_TRUE(ampere && hopper);
  for (const DotCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int k = static_cast<int>(c.a.size());
    EXPECT_EQ(simMmaDot(*ampere, c.format, c.acc, c.a.data(), c.b.data(), k), c.ampere_ada);
    EXPECT_EQ(simMmaDot(*hopper, c.format, c.acc, c.a.data(), c.b.data(), k), c.hopper_blackwell);
  }
}

TEST(SimMmaModel, ModelsAreNamedAndPickedByComputeCapability) {
  EXPECT_EQ(simMmaModel("volta"), nullptr);
  EXPECT_STREQ(simMmaModelForCc(86).name, "ampere_ada");
  EXPECT_STREQ(simMmaModelForCc(89).name, "ampere_ada");
  EXPECT_STREQ(simMmaModelForCc(90).name, "hopper_blackwell");
  EXPECT_STREQ(simMmaModelForCc(120).name, "hopper_blackwell");
}

// The word of a small integer in each format (exact in all of them for |v| <= 8).
uint32_t intWord(const SimFloatFormat& f, int v) {
  float x = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  if (f.bit_offset == 13) return bits;  // tf32 is an f32 word
  const uint32_t sign = bits >> 31;
  if (v == 0) return sign << (f.exponent_bits + f.fraction_bits);
  const int e = static_cast<int>((bits >> 23) & 0xFF) - 127;
  const uint32_t frac = (bits & 0x7FFFFF) >> (23 - f.fraction_bits);
  const int bias = (1 << (f.exponent_bits - 1)) - 1;
  return sign << (f.exponent_bits + f.fraction_bits) | static_cast<uint32_t>(e + bias) << f.fraction_bits | frac;
}

// On integer data every sum is exact, so both models agree with the exact answer in every format,
// whatever the group boundaries.
TEST(SimMmaModel, IntegerDataGiveTheExactSumInEveryFormat) {
  const SimFloatFormat formats[] = {kSimF16, kSimBf16, kSimTf32, kSimE4m3, kSimE5m2};
  std::mt19937 rng(111);
  std::uniform_int_distribution<int> v(-8, 8);
  for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
    for (const SimFloatFormat& f : formats) {
      for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint32_t> a(64), b(64);
        double exact = trial;  // the accumulator
        for (int i = 0; i < 64; ++i) {
          int x = v(rng), y = v(rng);
          a[i] = intWord(f, x);
          b[i] = intWord(f, y);
          exact += x * y;
        }
        float acc = static_cast<float>(trial), want = static_cast<float>(exact);
        uint32_t acc_bits, want_bits;
        std::memcpy(&acc_bits, &acc, 4);
        std::memcpy(&want_bits, &want, 4);
        if (want == 0) want_bits = 0;
        EXPECT_EQ(simMmaDot(*simMmaModel(name), f, acc_bits, a.data(), b.data(), 64), want_bits)
            << name << " format with " << f.exponent_bits << " exponent bits, trial " << trial;
      }
    }
  }
}

}  // namespace
}  // namespace xk
