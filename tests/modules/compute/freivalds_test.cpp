/*
 * Tests a randomized check of a matrix product against exactly computed answers. Operands are
 * generated from a fixed seed, B is transposed, and prepareFreivalds turns the pair into a setup
 * holding row scales, column scales and the bound K. That setup is then reused: freivaldsProbe
 * takes it with an answer and a seed, and freivaldsSeesPlant takes it with an answer and the
 * predicted words. The tests damage copies of the exact answer, so each expected count follows
 * from a known change.
 */
#include "modules/compute/freivalds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "modules/compute/fp16_inputs.h"
#include "modules/compute/fp16_models.h"

namespace xk::freivalds_test {
namespace {

constexpr uint64_t kSeed = 0xF4E1ULL;

// 561 = 3 * 11 * 17 is a Carmichael number, which a plain Fermat test accepts for every base
// coprime to it. 41 * 43 has no factor up to 37, so trial division by the primes to 37 would not
// expose it. The last entry is a prime close to 2^64, where products of residues need 128 bits.
TEST(IsPrime61, KnownPrimesAndComposites) {
  const struct {
    uint64_t a;
    bool prime;
  } cases[] = {{(uint64_t{1} << 61) - 1, true}, {(uint64_t{1} << 61) - 3, false}, {2, true}, {3, true}, {37, true},
               {1, false}, {0, false}, {41 * 43, false}, {561, false}, {1000003, true}, {uint64_t(1000003) * 999983, false},
               {0xFFFFFFFFFFFFFFC5ULL, true}};
  for (const auto& c : cases) EXPECT_EQ(isPrime61(c.a), c.prime) << c.a;
}

// Returns the refusal's text, or an empty string when the setup is accepted. Any other exception
// type escapes and fails the calling test.
std::string setupRefusal(const std::vector<uint16_t>& a, const std::vector<uint16_t>& bt, int n, uint64_t p) {
  try {
    prepareFreivalds(a, bt, n, p);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

struct C4 {
  int n;
  std::vector<uint16_t> a, b, bt;
  std::vector<float> answer;
  explicit C4(int n_, uint32_t input = 0) : n(n_) {
    generateInputs(kSeed, 4, n, input, a, b);
    bt.resize(a.size());
    // The setup reads B by columns laid out as rows, while exactC4Answer takes B as generated, so
    // both layouts are kept.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) bt[j * n + i] = b[i * n + j];
    answer = exactC4Answer(a, b, n);
  }
};

TEST(PrepareFreivalds, RefusesAModulusThatIsNotAPrimeBelow2To61AndBoundsTooLarge) {
  const C4 c4(64);
  const std::string modulus = "Freivalds: the modulus is not a prime in [3, 2^61)";
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, 2), modulus);
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, 4), modulus);
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, uint64_t{1} << 61), modulus);
  // This one is prime, so only the range limit can refuse it.
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, 0xFFFFFFFFFFFFFFC5ULL), modulus);
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, kFreivaldsPrime), "");
  // 1000003 passes as a modulus but is too small here: two integers within K of zero can differ by
  // up to 2K, and only 2K < p keeps a nonzero difference from vanishing modulo p.
  EXPECT_EQ(setupRefusal(c4.a, c4.bt, 64, 1000003), "Freivalds: 2K >= p, a difference could be a multiple of p");
  // A row holding 1 and 2^-24 needs the scale 2^24: K = 64 * 2^24 * 2^24 is too large.
  std::vector<uint16_t> wide(64 * 64, 0x3C00);
  // With that scale the ones become 2^24 on both sides, so K = 2^6 * 2^48 = 2^54, over the 2^52
  // limit.
  wide[0] = 0x0001;
  EXPECT_EQ(setupRefusal(wide, wide, 64, kFreivaldsPrime), "Freivalds: K = n max|A'| max|B'| >= 2^52");
  // An infinity is refused before anything else is looked at, even after an unusable element.
  std::vector<uint16_t> with_infinity = c4.a;
  with_infinity[64 * 63 + 5] = 0xFC00;
  EXPECT_EQ(setupRefusal(wide, with_infinity, 64, kFreivaldsPrime), "Freivalds: an input is not finite");
  EXPECT_EQ(setupRefusal(c4.a, std::vector<uint16_t>(64 * 64, 0x7E00), 64, kFreivaldsPrime),
            "Freivalds: an input is not finite");
}

TEST(FreivaldsRowScales, ThePowerOfTwoThatMakesEachRowIntegral) {
  const int n = 4;
  std::vector<uint16_t> m(n * n, 0);
  m[1 * n + 2] = 0x0001;                            // only 2^-24
  m[2 * n + 0] = floatToHalfRne(3.0f / 32.0f);      // 3 * 2^-5
  m[2 * n + 3] = floatToHalfRne(0.125f);            // 2^-3
  m[3 * n + 1] = floatToHalfRne(-6.0f);             // 3 * 2: already integral, scale 1/2
  const std::vector<double> scales = freivaldsRowScales(n, m);
  // The all-zero row gets 1. In row 2 the scale 32 gives 3 and 4, where 16 would leave 1.5.
  EXPECT_EQ(scales, (std::vector<double>{1.0, 0x1p24, 32.0, 0.5}));
}

TEST(FreivaldsProbe, TheExactProductIsNeverRejected) {
  for (int n : {64, 128}) {
    const C4 c4(n, 3);
    const FreivaldsSetup setup = prepareFreivalds(c4.a, c4.bt, n, kFreivaldsPrime);
    // K is n times the two scaled maxima, so this holds their product to 2^24: K is at most 2^30
    // for n = 64.
    EXPECT_LE(setup.bound, 0x1p24 * n);
    for (uint64_t seed : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
      const FreivaldsResult r = freivaldsProbe(setup, c4.answer, seed);
      EXPECT_FALSE(r.rejected()) << "n=" << n << " seed " << seed;
      EXPECT_EQ(r.first_row, -1);
      EXPECT_EQ(r.seed, seed);
    }
  }
}

TEST(FreivaldsProbe, ARowOneUnitOffIsFoundForEverySeedAndANaNSpoilsOnlyItsRow) {
  const int n = 64;
  const C4 c4(n);
  const FreivaldsSetup setup = prepareFreivalds(c4.a, c4.bt, n, kFreivaldsPrime);
  std::vector<float> wrong = c4.answer;
  const int row = 37, column = 11;
  // One step of the scaled integer grid: adding it moves the scaled element by exactly 1, the
  // smallest error that still leaves an integer.
  const double unit = 1.0 / (setup.row_scale[row] * setup.col_scale[column]);
  wrong[row * n + column] = static_cast<float>(wrong[row * n + column] + unit);
  wrong[5 * n + 2] = NAN;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    const FreivaldsResult r = freivaldsProbe(setup, wrong, seed * 0x9E3779B97F4A7C15ULL);
    // The NaN sits in row 5, ahead of row 37, yet it is counted only as nonfinite and does not
    // become the first mismatched row.
    ASSERT_EQ(r.rows_mismatched, 1u) << seed;
    EXPECT_EQ(r.first_row, row);
    EXPECT_EQ(r.nonfinite, 1u);
    EXPECT_EQ(r.non_integer, 0u);
    EXPECT_EQ(r.out_of_bound, 0u);
  }
  // Half a unit is not an integer after scaling; a word far above K is out of bound.
  std::vector<float> odd = c4.answer;
  odd[0] = static_cast<float>(odd[0] + 0.5 / (setup.row_scale[0] * setup.col_scale[0]));
  odd[n + 1] = 1e30f;
  const FreivaldsResult r = freivaldsProbe(setup, odd, 1);
  EXPECT_EQ(r.non_integer, 1u);
  EXPECT_EQ(r.out_of_bound, 1u);
  // Neither bad element counts as a row mismatch, so the rejection has to come from the other
  // counters.
  EXPECT_EQ(r.rows_mismatched, 0u);
  EXPECT_TRUE(r.rejected());
}

TEST(FreivaldsSeesPlant, ThePlantIsSeenAndAnAnswerWithNoRightRowNeedsNoPlant) {
  const int n = 64;
  const C4 c4(n, 2);
  const FreivaldsSetup setup = prepareFreivalds(c4.a, c4.bt, n, kFreivaldsPrime);
  std::vector<uint32_t> predicted(c4.answer.size());
  for (size_t i = 0; i < predicted.size(); ++i) predicted[i] = std::bit_cast<uint32_t>(c4.answer[i]);
  EXPECT_TRUE(freivaldsSeesPlant(setup, c4.answer, predicted));
  // Rows 0 to 9 wrong: the plant goes into row 10 and is still seen.
  std::vector<float> partly = c4.answer;
  for (int row = 0; row < 10; ++row) partly[row * n + 3] += 1.0f;
  EXPECT_TRUE(freivaldsSeesPlant(setup, partly, predicted));
  std::vector<float> all_wrong = c4.answer;
  // One NaN per row is enough to leave no correct row to plant in, and the result is still true.
  for (int row = 0; row < n; ++row) all_wrong[row * n] = NAN;
  EXPECT_TRUE(freivaldsSeesPlant(setup, all_wrong, predicted));
}

}  // namespace
}  // namespace xk::freivalds_test
