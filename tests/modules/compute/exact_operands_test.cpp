#include "modules/compute/exact_operands.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>

#include "core/host_vector_isa.h"
#include "tests/support/special_floats.h"

namespace xk::exact_operands_test {
namespace {

constexpr uint64_t kSeed = 0xC0FFEE1234ULL;

TEST(ResolveExactSeed, EnvironmentConfiguredAndDefault) {
  struct Case {
    const char* env;
    std::optional<uint64_t> configured;
    uint64_t seed;
    bool from_env;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, 99, false, ""},
      {"", 7, 7, false, ""},
      {"0x10", 7, 16, true, ""},
      {"010", std::nullopt, 8, true, ""},
      {"12abc", std::nullopt, 12, true, "XK_FP16_EXACT_SEED is not a number: 12abc"},
      {"seed", std::nullopt, 0, true, "XK_FP16_EXACT_SEED is not a number: seed"},
  };
  for (const Case& c : cases) {
    const ExactSeed s = resolveExactSeed(c.env, c.configured, 99);
    EXPECT_EQ(s.seed, c.seed) << (c.env ? c.env : "(null)");
    EXPECT_EQ(s.from_env, c.from_env) << (c.env ? c.env : "(null)");
    EXPECT_EQ(s.error, c.error) << (c.env ? c.env : "(null)");
  }
}

TEST(ResolveExactSeed, AnOverlongValueIsQuotedCutAndAsValidText) {
  std::string value = "1x" + std::string(200, 'z');
  const ExactSeed s = resolveExactSeed(value.c_str(), std::nullopt, 0);
  EXPECT_EQ(s.seed, 1u);
  EXPECT_EQ(s.error, "XK_FP16_EXACT_SEED is not a number: 1x" + std::string(kEnvironmentTextLimit - 2, 'z') + "...");
  // A cut that would split a two-byte character keeps the text valid UTF-8.
  std::string accented = "9" + std::string(kEnvironmentTextLimit - 2, 'a') + "\xC3\xA9tail";
  EXPECT_EQ(boundedEnvironmentText(accented.c_str()), "9" + std::string(kEnvironmentTextLimit - 2, 'a') + "...");
}

TEST(ExactOperands, DrawsArePureFunctionsOfTheirCounter) {
  std::vector<int8_t> a1, b1, a2, b2;
  generateExactOperands(kSeed, ExactFormat::int8, 1, 16, 3, a1, b1);
  generateExactOperands(kSeed, ExactFormat::int8, 1, 16, 3, a2, b2);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
  EXPECT_NE(a1, b1);
  struct Change {
    uint64_t seed;
    uint8_t family;
    int n;
    uint32_t input;
  };
  // Seed, family (E4 against E1 too), input: each change gives other draws.
  for (const Change& c : {Change{kSeed + 1, 1, 16, 3}, Change{kSeed, 4, 16, 3}, Change{kSeed, 1, 16, 4}}) {
    generateExactOperands(c.seed, ExactFormat::int8, c.family, c.n, c.input, a2, b2);
    EXPECT_NE(a1, a2);
  }
  EXPECT_NE(exactOperandDraw(kSeed, ExactFormat::int8, 1, 16, 3, 0, 0),
            exactOperandDraw(kSeed, ExactFormat::int8, 1, 17, 3, 0, 0));
}

TEST(ExactOperands, IntegerRangesByFormatAndFamily) {
  struct Case {
    ExactFormat format;
    uint8_t family;
    int lo, hi;
  };
  const Case cases[] = {{ExactFormat::int8, 1, -128, 127}, {ExactFormat::int8, 2, 0, 127},
                        {ExactFormat::int4, 1, -8, 7},     {ExactFormat::int4, 2, 0, 7},
                        {ExactFormat::fp32, 5, -8, 7},  // every format but INT8 takes the INT4 ranges
                        {ExactFormat::int8, 3, -128, 127}};
  for (const Case& c : cases) {
    std::vector<int8_t> a, b;
    generateExactOperands(kSeed, c.format, c.family, 64, 0, a, b);
    int lo = 127, hi = -128;
    for (int8_t v : a) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v);
    EXPECT_EQ(lo, c.lo) << int(c.family);
    EXPECT_EQ(hi, c.hi) << int(c.family);
  }
  std::vector<int8_t> a, b;
  generateExactOperands(kSeed, ExactFormat::int4, 3, 32, 0, a, b);
  for (int8_t v : a) EXPECT_TRUE(v == -8 || v == -7 || v == -1 || v == 0 || v == 1 || v == 6 || v == 7) << int(v);
}

TEST(ExactOperands, UnknownFamilyGivesZerosAndZeroAnswers) {
  std::vector<float> a, b;
  generateExactOperands(kSeed, ExactFormat::fp32, 9, 8, 0, a, b);
  for (float v : a) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);
  for (float v : hostAnswerFp32(a, b, 8)) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);  // +0, never -0
  std::vector<int8_t> ia, ib;
  generateExactOperands(kSeed, ExactFormat::int8, 0, 8, 0, ia, ib);
  for (int32_t v : hostAnswerInt8(ia, ib, 8)) EXPECT_EQ(v, 0);
}

TEST(ExactOperands, FloatFamiliesStayOnTheirGrids) {
  std::vector<float> a, b;
  generateExactOperands(kSeed, ExactFormat::fp32, 1, 32, 0, a, b);
  for (float v : a) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
    EXPECT_EQ(std::ldexp(v, 23), std::trunc(std::ldexp(v, 23)));
  }
  generateExactOperands(kSeed, ExactFormat::fp32, 3, 32, 0, a, b);
  for (float v : a) {
    int e;
    std::frexp(v, &e);
    EXPECT_GE(e - 1, -20);
    EXPECT_LE(e - 1, 20);
  }
  std::vector<double> da, db, ea, eb;
  generateExactOperands(kSeed, ExactFormat::fp64, 2, 16, 0, da, db);
  for (double v : da) EXPECT_TRUE(v >= 0.0 && v < 1.0);
  // FP64 E5 is E1's formula applied to E5's own draws: no scaling.
  generateExactOperands(kSeed, ExactFormat::fp64, 5, 16, 0, ea, eb);
  for (size_t j = 0; j < ea.size(); ++j) {
    const uint64_t x = exactOperandDraw(kSeed, ExactFormat::fp64, 5, 16, 0, 0, j);
    EXPECT_EQ(ea[j], 2.0 * std::ldexp(double(x >> 11), -53) - 1.0);
  }
}

// Every element of each floating-point family is its draw through the family's formula as written
// with std::ldexp, bit for bit, at a size whose E5 rows and columns take each of their scales.
TEST(ExactOperands, EveryFloatElementIsItsFamilysFormula) {
  constexpr int kN = 64;
  const auto fp32Formula = [](uint64_t x, uint8_t family, int operand, uint64_t j) {
    const double u = std::ldexp(double(x >> 40), -24);
    if (family == 1 || family == 4) return static_cast<float>(2.0 * u - 1.0);
    if (family == 2) return static_cast<float>(u);
    if (family == 3) {
      const double v = std::ldexp(1.0 + std::ldexp(double(x & 0x7FFFFFULL), -23), int(((x >> 23) & 0xFF) % 41) - 20);
      return static_cast<float>((x >> 63) ? -v : v);
    }
    const int p = operand == 0 ? ((j % kN) < kN / 2 ? -64 : -124)
                               : ((j / kN) % 32 < 24 ? -(60 + int((j / kN) % 24)) : 0);
    return static_cast<float>(std::ldexp(2.0 * u - 1.0, p));
  };
  const auto fp64Formula = [](uint64_t x, uint8_t family) {
    const double u = std::ldexp(double(x >> 11), -53);
    if (family == 2) return u;
    if (family == 3) {
      const double v = std::ldexp(1.0 + std::ldexp(double(x & ((1ULL << 52) - 1)), -52), int(((x >> 52) & 0x7FF) % 81) - 40);
      return (x >> 63) ? -v : v;
    }
    return 2.0 * u - 1.0;
  };
  for (const uint8_t family : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE("family " + std::to_string(family));
    std::vector<float> a32[2];
    std::vector<double> a64[2];
    generateExactOperands(kSeed, ExactFormat::fp32, family, kN, 2, a32[0], a32[1]);
    generateExactOperands(kSeed, ExactFormat::fp64, family, kN, 2, a64[0], a64[1]);
    for (int operand = 0; operand < 2; ++operand)
      for (uint64_t j = 0; j < uint64_t(kN) * kN; ++j) {
        const uint64_t x32 = exactOperandDraw(kSeed, ExactFormat::fp32, family, kN, 2, operand, j);
        const uint64_t x64 = exactOperandDraw(kSeed, ExactFormat::fp64, family, kN, 2, operand, j);
        ASSERT_EQ(std::bit_cast<uint32_t>(a32[operand][j]), std::bit_cast<uint32_t>(fp32Formula(x32, family, operand, j)))
            << "FP32 operand " << operand << " element " << j;
        ASSERT_EQ(std::bit_cast<uint64_t>(a64[operand][j]), std::bit_cast<uint64_t>(fp64Formula(x64, family)))
            << "FP64 operand " << operand << " element " << j;
      }
  }
}

TEST(ExactOperands, Fp32E5ScalesRowsAndColumnsIntoTheSubnormalRange) {
  std::vector<float> a, b;
  generateExactOperands(kSeed, ExactFormat::fp32, 5, 1, 0, a, b);  // n = 1: A takes 2^-124, B 2^-60
  const double u0 = std::ldexp(double(exactOperandDraw(kSeed, ExactFormat::fp32, 5, 1, 0, 0, 0) >> 40), -24);
  const double u1 = std::ldexp(double(exactOperandDraw(kSeed, ExactFormat::fp32, 5, 1, 0, 1, 0) >> 40), -24);
  EXPECT_EQ(a[0], static_cast<float>(std::ldexp(2 * u0 - 1, -124)));
  EXPECT_EQ(b[0], static_cast<float>(std::ldexp(2 * u1 - 1, -60)));

  const int n = 64;
  generateExactOperands(kSeed, ExactFormat::fp32, 5, n, 0, a, b);
  for (int c = 0; c < n; ++c)
    for (int r = 0; r < n; ++r) {
      const float va = a[size_t(c) * n + r];
      EXPECT_LE(std::fabs(va), r < n / 2 ? std::ldexp(1.0f, -64) : std::ldexp(1.0f, -124));
      const float vb = b[size_t(c) * n + r];
      if (c % 32 >= 24) EXPECT_LT(std::fabs(vb), 1.0f);
      else EXPECT_LE(std::fabs(vb), std::ldexp(1.0f, -(60 + c % 24)));
    }
}

// The fma chain of one element, written plainly: +0, ascending k, one std::fma per step.
template <typename T>
std::vector<T> plainChain(const std::vector<T>& a, const std::vector<T>& b, int n) {
  std::vector<T> c(size_t(n) * n);
  for (int col = 0; col < n; ++col)
    for (int r = 0; r < n; ++r) {
      T acc = T(0);
      for (int k = 0; k < n; ++k) acc = std::fma(a[size_t(k) * n + r], b[size_t(col) * n + k], acc);
      c[size_t(col) * n + r] = acc;
    }
  return c;
}

template <typename T>
bool sameBits(const std::vector<T>& x, const std::vector<T>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

TEST(HostAnswers, FloatAnswersAreTheChainBitForBitInEveryFamily) {
  for (uint8_t family = 1; family <= 5; ++family) {
    const int n = 37;  // not a multiple of any block
    std::vector<float> a, b;
    generateExactOperands(kSeed, ExactFormat::fp32, family, n, 1, a, b);
    EXPECT_TRUE(sameBits(hostAnswerFp32(a, b, n), plainChain(a, b, n))) << "FP32 E" << int(family);
    std::vector<double> da, db;
    generateExactOperands(kSeed, ExactFormat::fp64, family, n, 1, da, db);
    EXPECT_TRUE(sameBits(hostAnswerFp64(da, db, n), plainChain(da, db, n))) << "FP64 E" << int(family);
  }
}

TEST(HostAnswers, IntegerAnswerIsTheExactProduct) {
  const int n = 45;
  std::vector<int8_t> a, b;
  generateExactOperands(kSeed, ExactFormat::int8, 1, n, 0, a, b);
  const std::vector<int32_t> c = hostAnswerInt8(a, b, n);
  for (int col = 0; col < n; ++col)
    for (int r = 0; r < n; ++r) {
      int64_t sum = 0;
      for (int k = 0; k < n; ++k) sum += int64_t(a[size_t(k) * n + r]) * b[size_t(col) * n + k];
      ASSERT_EQ(c[size_t(col) * n + r], sum);
    }
}

TEST(HostAnswers, IdenticalForAnyThreadCountAndWhenAThreadCannotStart) {
  const int n = 96;
  std::vector<float> a, b;
  generateExactOperands(kSeed, ExactFormat::fp32, 1, n, 0, a, b);
  std::vector<double> da, db;
  generateExactOperands(kSeed, ExactFormat::fp64, 3, n, 0, da, db);
  std::vector<int8_t> ia, ib;
  generateExactOperands(kSeed, ExactFormat::int8, 1, n, 0, ia, ib);
  const AnswerThreadStarter plain = [](std::function<void()> f) { return std::thread(std::move(f)); };
  int started = 0;
  const AnswerThreadStarter second_fails = [&](std::function<void()> f) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(f));
  };
  const auto one = hostAnswerFp32(a, b, n, 1, plain);
  EXPECT_TRUE(sameBits(one, hostAnswerFp32(a, b, n, 8, plain)));
  EXPECT_TRUE(sameBits(one, hostAnswerFp32(a, b, n, 8, second_fails)));
  EXPECT_EQ(started, 2);
  started = 0;
  EXPECT_TRUE(sameBits(hostAnswerFp64(da, db, n, 1, plain), hostAnswerFp64(da, db, n, 8, second_fails)));
  started = 0;
  EXPECT_EQ(hostAnswerInt8(ia, ib, n, 1, plain), hostAnswerInt8(ia, ib, n, 8, second_fails));
}

// The register-blocked vector forms and the baseline forms give the same bits: the float chains on
// operands full of subnormals, infinities, NaNs (with payloads) and signed zeros, the int8 sums at
// their extremes, at sizes that fill no tile (one past a block of k steps and of rows of A too),
// spread over threads.
TEST(HostAnswers, VectorAndBaselineFormsAgreeBitForBit) {
  const AnswerThreadStarter plain = [](std::function<void()> f) { return std::thread(std::move(f)); };
  for (const int n : {1, 5, 16, 17, 37, 70, 257, 400}) {
    const size_t count = size_t(n) * n;
    const std::vector<float> a = test::specialFloats<float>(count, 31 + n), b = test::specialFloats<float>(count, 32 + n);
    const std::vector<double> da = test::specialFloats<double>(count, 33 + n),
                              db = test::specialFloats<double>(count, 34 + n);
    std::mt19937 rng(35 + n);
    std::vector<int8_t> ia(count), ib(count);
    for (size_t i = 0; i < count; ++i) {
      ia[i] = static_cast<int8_t>(i % 5 == 0 ? -128 : int(rng() % 256) - 128);
      ib[i] = static_cast<int8_t>(i % 3 == 0 ? -128 : int(rng() % 256) - 128);
    }
    const auto f32 = hostAnswerFp32(a, b, n, 3, plain);
    const auto f64 = hostAnswerFp64(da, db, n, 3, plain);
    const auto i8 = hostAnswerInt8(ia, ib, n, 3, plain);
    ScopedBaselineIsa baseline;
    EXPECT_TRUE(sameBits(f32, hostAnswerFp32(a, b, n, 2, plain))) << "FP32 n=" << n;
    EXPECT_TRUE(sameBits(f64, hostAnswerFp64(da, db, n, 2, plain))) << "FP64 n=" << n;
    EXPECT_EQ(i8, hostAnswerInt8(ia, ib, n, 2, plain)) << "INT8 n=" << n;
  }
}

}  // namespace
}  // namespace xk::exact_operands_test
