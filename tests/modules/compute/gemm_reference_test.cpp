#include "modules/compute/gemm_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/host_vector_isa.h"
#include "tests/support/guarded_memory.h"

namespace xk::gemm_reference_test {
namespace {

// A float with all four bytes 0x7F, copied as bits because a conversion from the integer would
// change them. It is a large finite number, so a check for NaN or infinity would not notice it.
float unwrittenWord() {
  const uint32_t bits = 0x7F7F7F7Fu;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

TEST(ReferenceGemmInDouble, ColumnMajorProductInDouble) {
  // A = [1 2; 3 4], B = [5 6; 7 8] column-major; A * B = [19 22; 43 50].
  const std::vector<float> a = {1, 3, 2, 4}, b = {5, 7, 6, 8};
  std::vector<double> r = {99};
  referenceGemmInDouble(a, b, r, 2);
  EXPECT_EQ(r, (std::vector<double>{19, 43, 22, 50}));
  // A sum a float accumulator would round away: 2^24 + 1 stays exact in double.
  referenceGemmInDouble({16777216.0f, 0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 0.0f}, r, 2);
  EXPECT_EQ(r[0], 16777217.0);
  // Operands shorter than n x n are refused rather than read past their ends.
  EXPECT_THROW(referenceGemmInDouble(a, {5, 7, 6}, r, 2), std::invalid_argument);
  EXPECT_THROW(referenceGemmInDouble(a, b, r, 3), std::invalid_argument);
}

// Every element is its products added in ascending k, one rounding each, from +0, whether its column
// of R is one of a block of columns or one left over, in the vector form and in the baseline form:
// floats of every exponent, so that the order of the sums shows in the bits, with now and then a
// NaN, an infinity, a subnormal or a zero of either sign. A, B and R each end where an unmapped page
// begins, so that a read or a write past them ends the test in either build (the sanitized build
// leaves the vector form unchecked).
TEST(ReferenceGemmInDouble, EachElementAddsItsProductsInAscendingK) {
  std::mt19937 gen(29);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                            -0x1p-140f, 0.0f, -0.0f};
  auto value = [&] {
    if (gen() % 64 == 0) return specials[gen() % std::size(specials)];
    return std::ldexp(float(gen() % 2001) - 1000.0f, int(gen() % 80) - 40);
  };
  for (const bool baseline : {false, true}) {
    for (const int n : {1, 3, 4, 6, 9, 17}) {
      const size_t un = size_t(n);
      test::Guarded<float> a(un * un), b(un * un);
      test::Guarded<double> r(un * un);
      for (size_t i = 0; i < un * un; ++i) {
        a[i] = value();
        b[i] = value();
        r[i] = 99.0;
      }
      {
        std::optional<ScopedBaselineIsa> forced;
        if (baseline) forced.emplace();
        referenceGemmInDouble(a.data(), b.data(), r.data(), n);
      }
      for (size_t row = 0; row < un; ++row)
        for (size_t column = 0; column < un; ++column) {
          double sum = 0.0;
          for (size_t k = 0; k < un; ++k) sum += double(a[k * un + row]) * double(b[column * un + k]);
          EXPECT_EQ(std::bit_cast<uint64_t>(r[column * un + row]), std::bit_cast<uint64_t>(sum))
              << (baseline ? "baseline" : "vector") << " n=" << n << " row " << row << " column " << column;
        }
    }
  }
}

TEST(GemmReference, RelativeErrorsAndResemblance) {
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity(), fnan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> out;
    std::vector<double> ref;
    double peak, mean;
    bool resembles;
  };
  // Both errors are divided by the largest magnitude in the reference. For {1, 10, 4, -9} against
  // {1, -2, 4, 3} the differences are 0, 12, 0, 12 and the largest magnitude is 4, so the peak is
  // 3 and the mean is 6 / 4 = 1.5. Two far words of four still resemble the reference, three do
  // not, and one infinity spoils both errors without ending the resemblance.
  const Case cases[] = {
      {"exact", {1, -2, 4}, {1, -2, 4}, 0.0, 0.0, true},
      {"one word off by 0.4", {1, -2, 4.4f}, {1, -2, 4}, double(4.4f - 4.0f) / 4, double(4.4f - 4.0f) / 3 / 4, true},
      {"all zeros against zeros", {0, 0, 0}, {0, 0, 0}, 0.0, 0.0, true},
      {"all zeros against a non-zero reference", {0, 0, 0}, {1, -2, 4}, 1.0, 7.0 / 3 / 4, false},
      {"one infinity", {1, finf, 4}, {1, -2, 4}, inf, inf, true},
      {"all NaN: nothing finite", {fnan, fnan}, {1, 2}, inf, std::nan(""), false},
      {"half the words far off", {1, 10, 4, -9}, {1, -2, 4, 3}, 12.0 / 4, 24.0 / 4 / 4, true},
      {"most words far off", {1, 10, 40, -9}, {1, -2, 4, 3}, 36.0 / 4, 60.0 / 4 / 4, false},
      {"nothing to compare", {}, {}, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peakRelativeError(c.out, c.ref), c.peak) << c.what;
    const double mean = meanRelativeError(c.out, c.ref);
    // NaN compares unequal even to itself, so an expected NaN needs its own check.
    if (std::isnan(c.mean))
      EXPECT_TRUE(std::isnan(mean)) << c.what;
    else
      EXPECT_DOUBLE_EQ(mean, c.mean) << c.what;
    EXPECT_EQ(resemblesReference(c.out, c.ref), c.resembles) << c.what;
  }
}

TEST(GemmReference, NothingWrittenNeedsEveryWordAtTheFill) {
  const float u = unwrittenWord();
  EXPECT_TRUE(nothingWritten({u, u, u}));
  EXPECT_FALSE(nothingWritten({u, 0.0f, u}));
  // An empty output must answer false, although a plain loop over no words would find nothing that
  // differs from the fill.
  EXPECT_FALSE(nothingWritten({}));
}

TEST(GemmReference, EnvelopesTheirTextsAndWhereSilentPrecisionsAreListed) {
  struct Case {
    GemmPrecision p;
    double tolerance;
    const char* text;
    bool uncertified;
  };
  const Case cases[] = {
      {GemmPrecision::fp64, 1e-9, "1e-09", false},   {GemmPrecision::fp32, 1e-4, "1e-04", false},
      {GemmPrecision::tf32, 0.005, "5e-03", false},  {GemmPrecision::fp16, 0.005, "5e-03", false},
      {GemmPrecision::bf16, 0.02, "2e-02", false},   {GemmPrecision::fp8e4m3, 0.1, "1e-01", false},
      {GemmPrecision::mxfp8, 0.1, "1e-01", false},   {GemmPrecision::fp8e5m2, 1.0, "1e+00", true},
      {GemmPrecision::nvfp4, 1.0, "1e+00", true},    {GemmPrecision::mxfp6, 1.0, "1e+00", true},
      {GemmPrecision::mxfp4, 1.0, "1e+00", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precisionTolerance(c.p), c.tolerance) << precisionName(c.p);
    EXPECT_EQ(toleranceText(precisionTolerance(c.p)), c.text) << precisionName(c.p);
    // Fresh lists for each precision, so the sizes below can be just 0 or 1.
    GemmOutcomeLists lists;
    noteSilentPrecision(lists, c.p, false);
    EXPECT_EQ(lists.no_output_uncertified.size(), c.uncertified ? 1u : 0u) << precisionName(c.p);
    EXPECT_EQ(lists.no_output.size(), c.uncertified ? 0u : 1u) << precisionName(c.p);
  }
  EXPECT_EQ(toleranceText(0.0123), "1.23e-02");
  EXPECT_EQ(toleranceText(std::numeric_limits<double>::infinity()), "inf");
  GemmOutcomeLists blind;
  // With the last argument true, even fp32, which is otherwise listed as certified, goes to the
  // uncertified list.
  noteSilentPrecision(blind, GemmPrecision::fp32, true);
  EXPECT_EQ(blind.no_output_uncertified, std::vector<std::string>{"fp32"});
}

}  // namespace
}  // namespace xk::gemm_reference_test
