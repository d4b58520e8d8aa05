#include "hal/sim/sim_mma_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "core/host_vector_isa.h"
#include "tests/support/guarded_memory.h"

namespace xk::sim_mma_model_test {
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

// The model written term by term in integers, as its description reads: each product's
// significand shifted to p bits below the group's alignment exponent and cut toward zero.
struct PlainTerm {
  int64_t significand = 0;
  int exponent = 0;
  bool negative = false;
  int kind = 0;  // 0 finite, 1 infinity, 2 NaN
};

PlainTerm plainDecode(const SimFloatFormat& f, uint32_t word) {
  const uint32_t v = word >> f.bit_offset;
  const uint32_t frac_mask = (1u << f.fraction_bits) - 1, exp_max = (1u << f.exponent_bits) - 1;
  const uint32_t fraction = v & frac_mask, x = (v >> f.fraction_bits) & exp_max;
  const int bias = (1 << (f.exponent_bits - 1)) - 1;
  PlainTerm t;
  t.negative = (v >> (f.fraction_bits + f.exponent_bits)) & 1;
  if (f.finite_only ? (x == exp_max && fraction == frac_mask) : x == exp_max) {
    t.kind = f.finite_only || fraction != 0 ? 2 : 1;
    return t;
  }
  t.significand = x == 0 ? fraction : fraction | (int64_t{1} << f.fraction_bits);
  t.exponent = x == 0 ? 1 - bias : static_cast<int>(x) - bias;
  return t;
}

int64_t plainShift(int64_t magnitude, int s) { return s >= 0 ? magnitude << s : -s >= 63 ? 0 : magnitude >> -s; }

uint32_t plainGroup(const SimMmaModel& model, const SimFloatFormat& fa, const SimFloatFormat& fb, uint32_t acc,
                    const uint32_t* a, const uint32_t* b, int count) {
  bool nan = (acc & 0x7FFFFFFFu) > 0x7F800000u, pos_inf = acc == 0x7F800000u, neg_inf = acc == 0xFF800000u;
  std::vector<PlainTerm> x(count), y(count);
  for (int i = 0; i < count; ++i) {
    x[i] = plainDecode(fa, a[i]);
    y[i] = plainDecode(fb, b[i]);
    if (x[i].kind == 2 || y[i].kind == 2) {
      nan = true;
    } else if (x[i].kind == 1 || y[i].kind == 1) {
      if ((x[i].kind == 0 && x[i].significand == 0) || (y[i].kind == 0 && y[i].significand == 0)) {
        nan = true;
      } else {
        (x[i].negative != y[i].negative ? neg_inf : pos_inf) = true;
      }
    }
  }
  if (nan || (pos_inf && neg_inf)) return 0x7FFFFFFFu;
  if (pos_inf) return 0x7F800000u;
  if (neg_inf) return 0xFF800000u;
  const uint32_t acc_exp = (acc >> 23) & 0xFF;
  int64_t s = acc & 0x7FFFFF;
  int e = -126;
  if (acc_exp != 0) {
    s |= 0x800000;
    e = static_cast<int>(acc_exp) - 127;
  }
  int m = s != 0 ? e : model.floor_exponent;
  for (int i = 0; i < count; ++i) {
    if (x[i].significand != 0 && y[i].significand != 0) m = std::max(m, x[i].exponent + y[i].exponent);
  }
  const int p = model.alignment_bits;
  int64_t total = plainShift(s, p + e - m - 23) * (s != 0 && (acc >> 31) ? -1 : 1);
  for (int i = 0; i < count; ++i) {
    if (x[i].significand == 0 || y[i].significand == 0) continue;
    const int64_t term = plainShift(x[i].significand * y[i].significand,
                                    p + x[i].exponent + y[i].exponent - fa.fraction_bits - fb.fraction_bits - m);
    total += x[i].negative != y[i].negative ? -term : term;
  }
  if (total == 0) return 0;
  const uint32_t sign = total < 0 ? 0x80000000u : 0;
  const uint64_t mag = static_cast<uint64_t>(total < 0 ? -total : total);
  const int len = 64 - __builtin_clzll(mag);
  const int big_e = len - 1 + m - p;
  if (big_e > 127) return sign | 0x7F800000u;
  if (big_e >= -126) {
    const uint64_t frac = len > 24 ? mag >> (len - 24) : mag << (24 - len);
    return sign | static_cast<uint32_t>(big_e + 127) << 23 | static_cast<uint32_t>(frac & 0x7FFFFF);
  }
  const int sh = m - p + 149;
  const uint64_t sub = sh >= 0 ? (sh >= 64 ? 0 : mag << sh) : (-sh >= 64 ? 0 : mag >> -sh);
  return sub != 0 ? sign | static_cast<uint32_t>(sub) : 0;
}

// The plain model's word for column j of a row: `acc` folded group by group along k with the row's
// A words (k of them) and column j of B (k rows of eight).
uint32_t plainColumn(const SimMmaModel& model, const SimFloatFormat& fa, const SimFloatFormat& fb, uint32_t acc,
                     const uint32_t* a_row, const uint32_t* b, int k, int group, int j) {
  std::vector<uint32_t> column(k);
  for (int i = 0; i < k; ++i) column[i] = b[size_t(i) * 8 + j];
  for (int g = 0; g < k; g += group) acc = plainGroup(model, fa, fb, acc, a_row + g, column.data() + g, std::min(group, k - g));
  return acc;
}

// Each row of a tile folded at once (`d`) and the same row folded alone against the plain model;
// `a_row(r)` gives row r's decoded A operands. Counts the mismatches, reporting the first five.
template <typename ARow>
void expectTileAsThePlainModel(const SimMmaModel& model, const SimFloatFormat& fa, const SimFloatFormat& fb,
                               const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                               const std::vector<uint32_t>& acc, const std::vector<uint32_t>& d, int rows, int k,
                               int group, ARow a_row, const SimMmaOperands& b_ops, int& mismatches) {
  for (int r = 0; r < rows; ++r) {
    uint32_t row_acc[8], alone[8];
    std::memcpy(row_acc, &acc[size_t(r) * 8], sizeof row_acc);
    simMmaFoldRow8(model, row_acc, a_row(r), b_ops, k, group, alone);
    for (int j = 0; j < 8; ++j) {
      const uint32_t want = plainColumn(model, fa, fb, row_acc[j], &a[size_t(r) * k], b.data(), k, group, j);
      const uint32_t got = d[size_t(r) * 8 + j];
      if ((got != want || alone[j] != want) && ++mismatches <= 5)
        ADD_FAILURE() << rows << " rows, k " << k << ", row " << r << " column " << j << " acc 0x" << std::hex
                      << row_acc[j] << ": tile 0x" << got << ", row alone 0x" << alone[j] << ", want 0x" << want;
    }
  }
}

// A random element word: mostly any bits (every exponent, subnormals, infinities and NaNs), some
// zeros, and some near 1.0 so that sums cancel and carry.
uint32_t randomWord(std::mt19937& rng, const SimFloatFormat& f) {
  const int width = f.bit_offset + 1 + f.exponent_bits + f.fraction_bits;
  const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return (rng() & 1) << (width - 1);  // -0
    case 2: {
      const uint32_t bias = (1u << (f.exponent_bits - 1)) - 1;
      const uint32_t exponent = bias - 1 + rng() % 3;
      return ((rng() & 1) << (width - 1) | exponent << (f.bit_offset + f.fraction_bits) |
              (rng() & ((1u << (f.bit_offset + f.fraction_bits)) - 1))) & mask;
    }
    default: return static_cast<uint32_t>(rng()) & mask;
  }
}

// The folding the simulated tensor unit runs equals the plain integer model word for word, on
// random words of every format (specials and subnormals included) and random accumulators.
TEST(SimMmaModel, FoldEqualsThePlainIntegerModelOnRandomWords) {
  struct Formats {
    const char* what;
    SimFloatFormat a, b;
  };
  const Formats formats[] = {{"f16", kSimF16, kSimF16},       {"bf16", kSimBf16, kSimBf16},
                             {"tf32", kSimTf32, kSimTf32},    {"e4m3", kSimE4m3, kSimE4m3},
                             {"e5m2", kSimE5m2, kSimE5m2},    {"e5m2 by e4m3", kSimE5m2, kSimE4m3}};
  std::mt19937 rng(20261216);
  for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
    const SimMmaModel& model = *simMmaModel(name);
    for (const Formats& f : formats) {
      SCOPED_TRACE(std::string(name) + " " + f.what);
      const int group = std::max(1, std::min(32, model.group_bytes / f.a.element_bytes));
      int mismatches = 0;
      for (int trial = 0; trial < 4000; ++trial) {
        const int k = 1 + static_cast<int>(rng() % 40);
        std::vector<uint32_t> a(k), b(k);
        // Rare specials: most trials exercise the finite sum.
        const bool finite = trial % 4 != 0;
        for (int i = 0; i < k; ++i) {
          do {
            a[i] = randomWord(rng, f.a);
            b[i] = randomWord(rng, f.b);
          } while (finite && (plainDecode(f.a, a[i]).kind != 0 || plainDecode(f.b, b[i]).kind != 0));
        }
        uint32_t acc = trial % 3 == 0 ? static_cast<uint32_t>(rng()) : trial % 3 == 1 ? 0u : 0x3F800000u ^ (rng() & 0x807FFFFFu);
        if (finite && (acc & 0x7F800000u) == 0x7F800000u) acc &= 0xBFFFFFFFu;
        uint32_t want = acc;
        for (int g = 0; g < k; g += group) want = plainGroup(model, f.a, f.b, want, a.data() + g, b.data() + g, std::min(group, k - g));
        const uint32_t got = simMmaDot(model, f.a, f.b, acc, a.data(), b.data(), k);
        if (got != want && ++mismatches <= 5) {
          ADD_FAILURE() << "k " << k << " acc 0x" << std::hex << acc << ": 0x" << got << ", want 0x" << want;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// A row of eight columns, folded side by side in the vector form and in the baseline form, equals
// the plain integer model column by column: random words of every format and random accumulators,
// with groups that hold an infinity or a NaN now and then.
TEST(SimMmaModel, RowOfEightEqualsThePlainIntegerModelInBothForms) {
  const SimFloatFormat formats[] = {kSimF16, kSimBf16, kSimTf32, kSimE4m3, kSimE5m2};
  std::mt19937 rng(114);
  for (const bool baseline : {false, true}) {
    std::optional<ScopedBaselineIsa> forced;
    if (baseline) forced.emplace();
    for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
      const SimMmaModel& model = *simMmaModel(name);
      for (const SimFloatFormat& f : formats) {
        SCOPED_TRACE(std::string(name) + (baseline ? " baseline" : " vector") + " format e" +
                     std::to_string(f.exponent_bits) + "m" + std::to_string(f.fraction_bits));
        const int group = simMmaGroup(model, f);
        int mismatches = 0;
        for (int trial = 0; trial < 400; ++trial) {
          const int k = 1 + static_cast<int>(rng() % 40);
          std::vector<uint32_t> a(k), b(size_t(k) * 8);
          const bool finite = trial % 5 != 0;
          auto word = [&] {
            uint32_t w;
            do w = randomWord(rng, f);
            while (finite && plainDecode(f, w).kind != 0);
            return w;
          };
          for (auto& w : a) w = word();
          for (auto& w : b) w = word();
          uint32_t acc[8], d[8];
          for (auto& w : acc) {
            w = trial % 2 ? static_cast<uint32_t>(rng()) : 0x3F800000u ^ (rng() & 0x807FFFFFu);
            if (finite && (w & 0x7F800000u) == 0x7F800000u) w &= 0xBFFFFFFFu;
          }
          std::vector<double> av(k), bv(b.size());
          std::vector<int32_t> ae(k), be(b.size());
          std::vector<uint8_t> as(k), bs(b.size());
          simMmaDecode(f, a.data(), k, SimMmaOperands{av.data(), ae.data(), as.data()});
          simMmaDecode(f, b.data(), static_cast<int>(b.size()), SimMmaOperands{bv.data(), be.data(), bs.data()});
          simMmaFoldRow8(model, acc, SimMmaOperands{av.data(), ae.data(), as.data()},
                         SimMmaOperands{bv.data(), be.data(), bs.data()}, k, group, d);
          for (int j = 0; j < 8; ++j) {
            const uint32_t want = plainColumn(model, f, f, acc[j], a.data(), b.data(), k, group, j);
            if (d[j] != want && ++mismatches <= 5)
              ADD_FAILURE() << "k " << k << " column " << j << " acc 0x" << std::hex << acc[j] << ": 0x" << d[j]
                            << ", want 0x" << want;
          }
        }
        EXPECT_EQ(mismatches, 0);
      }
    }
  }
}

// The rows of an instruction folded at once equal each row folded alone and the plain integer
// model, in the vector form and in the baseline form: random words of every format (subnormals,
// signed zeros, now and then an infinity or a NaN among the operands), random accumulators, sums
// that overflow to an infinity part way along k, tiles of one row up to sixteen, D in place of C.
// The host thread's floating-point mode is the same after the fold as before.
TEST(SimMmaModel, RowsOfATileEqualEachRowFoldedAloneAndThePlainModelInBothForms) {
  const SimFloatFormat formats[] = {kSimF16, kSimBf16, kSimTf32, kSimE4m3, kSimE5m2};
  std::mt19937 rng(1142);
  for (const bool baseline : {false, true}) {
    std::optional<ScopedBaselineIsa> forced;
    if (baseline) forced.emplace();
    for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
      const SimMmaModel& model = *simMmaModel(name);
      for (const SimFloatFormat& f : formats) {
        SCOPED_TRACE(std::string(name) + (baseline ? " baseline" : " vector") + " format e" +
                     std::to_string(f.exponent_bits) + "m" + std::to_string(f.fraction_bits));
        const int group = simMmaGroup(model, f);
        int mismatches = 0;
        for (int trial = 0; trial < 120; ++trial) {
          const int rows = trial % 4 == 0 ? 1 + static_cast<int>(rng() % 3) : 16;
          const int k = 1 + static_cast<int>(rng() % 64);
          const bool finite = trial % 5 != 0;
          auto word = [&] {
            uint32_t w;
            do w = randomWord(rng, f);
            while (finite && plainDecode(f, w).kind != 0);
            return w;
          };
          std::vector<uint32_t> a(size_t(rows) * k), b(size_t(k) * 8);
          for (auto& w : a) w = word();
          for (auto& w : b) w = word();
          std::vector<uint32_t> acc(size_t(rows) * 8);
          for (auto& w : acc) {
            w = trial % 2 ? static_cast<uint32_t>(rng()) : 0x3F800000u ^ (rng() & 0x807FFFFFu);
            if (finite && (w & 0x7F800000u) == 0x7F800000u) w &= 0xBFFFFFFFu;
          }
          std::vector<double> av(a.size()), bv(b.size());
          std::vector<int32_t> ae(a.size()), be(b.size());
          std::vector<uint8_t> as(a.size()), bs(b.size());
          const SimMmaOperands fa{av.data(), ae.data(), as.data()}, fb{bv.data(), be.data(), bs.data()};
          simMmaDecode(f, a.data(), static_cast<int>(a.size()), fa);
          simMmaDecode(f, b.data(), static_cast<int>(b.size()), fb);
          const bool in_place = trial % 3 == 0;
          std::vector<uint32_t> d = in_place ? acc : std::vector<uint32_t>(acc.size(), 0xDEADBEEFu);
          const auto* acc_rows = reinterpret_cast<const uint32_t(*)[8]>(in_place ? d.data() : acc.data());
          const unsigned mode = _mm_getcsr();
          simMmaFoldRows8(model, acc_rows, fa, fb, rows, k, group, reinterpret_cast<uint32_t(*)[8]>(d.data()));
          ASSERT_EQ(_mm_getcsr(), mode) << "the fold leaves the host thread's rounding mode as it found it";
          const auto a_row = [&](int r) {
            return SimMmaOperands{av.data() + r * k, ae.data() + r * k, as.data() + r * k};
          };
          expectTileAsThePlainModel(model, f, f, a, b, acc, d, rows, k, group, a_row, fb, mismatches);
        }
        EXPECT_EQ(mismatches, 0);
      }
    }
  }
}

// The largest finite magnitude of a format, with the sign bit `negative`.
uint32_t largestWord(const SimFloatFormat& f, bool negative) {
  const uint32_t frac_mask = (1u << f.fraction_bits) - 1, exp_max = (1u << f.exponent_bits) - 1;
  const uint32_t v = f.finite_only ? exp_max << f.fraction_bits | (frac_mask - 1)
                                   : (exp_max - 1) << f.fraction_bits | frac_mask;
  return (static_cast<uint32_t>(negative) << (f.exponent_bits + f.fraction_bits) | v) << f.bit_offset;
}

// Operands that come as f32 values too are folded from them where each group's products and scale
// allow, and the words are the plain integer model's either way: random words of every format and
// of the mixed FP8 pair (subnormals, signed zeros, infinities and NaNs among them), groups of the
// largest magnitudes of one sign (whose exact sums pass 2^31 in the longer groups), zeros onto
// zero and subnormal accumulators (alignment exponents below f32's reach), in the vector form and
// in the baseline form, with the operands' doubles and without. Each f32 value equals its double.
TEST(SimMmaModel, OperandsWithF32ValuesFoldAsThePlainModelDoes) {
  struct Formats {
    const char* what;
    SimFloatFormat a, b;
  };
  const Formats formats[] = {{"f16", kSimF16, kSimF16},    {"bf16", kSimBf16, kSimBf16}, {"tf32", kSimTf32, kSimTf32},
                             {"e4m3", kSimE4m3, kSimE4m3}, {"e5m2", kSimE5m2, kSimE5m2}, {"e5m2 by e4m3", kSimE5m2, kSimE4m3}};
  enum class Words { kRandom, kLargestOfOneSign, kZerosOntoTinyAccumulators };
  struct Case {
    const char* what;
    Words words;
  };
  const Case cases[] = {{"random words", Words::kRandom},
                        {"largest magnitudes of one sign", Words::kLargestOfOneSign},
                        {"zeros onto zero and subnormal accumulators", Words::kZerosOntoTinyAccumulators}};
  std::mt19937 rng(1143);
  for (const bool baseline : {false, true}) {
    std::optional<ScopedBaselineIsa> forced;
    if (baseline) forced.emplace();
    for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
      const SimMmaModel& model = *simMmaModel(name);
      for (const Formats& f : formats) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(name) + (baseline ? " baseline " : " vector ") + f.what + ", " + c.what);
          const int group = simMmaGroup(model, f.a);
          int mismatches = 0;
          for (int trial = 0; trial < 60; ++trial) {
            const bool doubles = trial % 3 != 0;
            const int rows = trial % 4 == 0 ? 1 + static_cast<int>(rng() % 3) : 16;
            const int k = trial % 2 == 0 ? 64 : 1 + static_cast<int>(rng() % 64);
            const bool negative = rng() & 1;
            auto word = [&](const SimFloatFormat& format) -> uint32_t {
              switch (c.words) {
                case Words::kRandom: return randomWord(rng, format);
                case Words::kLargestOfOneSign: return largestWord(format, negative);
                case Words::kZerosOntoTinyAccumulators: return (rng() & 1) ? largestWord(format, true) & ~largestWord(format, false) : 0;
              }
              return 0;
            };
            std::vector<uint32_t> a(size_t(rows) * k), b(size_t(k) * 8);
            for (auto& w : a) w = word(f.a);
            for (auto& w : b) w = word(f.b);
            std::vector<uint32_t> acc(size_t(rows) * 8);
            for (auto& w : acc) {
              switch (c.words) {
                case Words::kRandom: w = trial % 2 ? static_cast<uint32_t>(rng()) : 0x3F800000u ^ (rng() & 0x807FFFFFu); break;
                case Words::kLargestOfOneSign: w = (rng() & 0x807FFFFFu) | 0x3F800000u; break;
                case Words::kZerosOntoTinyAccumulators: w = (rng() & 0x80000000u) | (rng() % 3 == 0 ? 0 : rng() & 0x7FFFFFu); break;
              }
            }
            std::vector<double> av(a.size()), bv(b.size());
            std::vector<float> av32(a.size()), bv32(b.size());
            std::vector<int32_t> ae(a.size()), be(b.size());
            std::vector<uint8_t> as(a.size()), bs(b.size());
            // The doubles as the decode of doubles alone writes them.
            simMmaDecode(f.a, a.data(), static_cast<int>(a.size()), SimMmaOperands{av.data(), ae.data(), as.data()});
            simMmaDecode(f.b, b.data(), static_cast<int>(b.size()), SimMmaOperands{bv.data(), be.data(), bs.data()});
            const SimMmaOperands fa{doubles ? av.data() : nullptr, ae.data(), as.data(), av32.data()};
            const SimMmaOperands fb{doubles ? bv.data() : nullptr, be.data(), bs.data(), bv32.data()};
            simMmaDecode(f.a, a.data(), static_cast<int>(a.size()), fa);
            simMmaDecode(f.b, b.data(), static_cast<int>(b.size()), fb);
            for (size_t i = 0; i < a.size(); ++i) {
              ASSERT_TRUE(std::isnan(av[i]) ? std::isnan(av32[i]) : std::bit_cast<uint64_t>(static_cast<double>(av32[i])) ==
                                                                        std::bit_cast<uint64_t>(av[i]))
                  << "A word 0x" << std::hex << a[i];
            }
            for (size_t i = 0; i < b.size(); ++i) {
              ASSERT_TRUE(std::isnan(bv[i]) ? std::isnan(bv32[i]) : std::bit_cast<uint64_t>(static_cast<double>(bv32[i])) ==
                                                                        std::bit_cast<uint64_t>(bv[i]))
                  << "B word 0x" << std::hex << b[i];
            }
            std::vector<uint32_t> d(acc.size(), 0xDEADBEEFu);
            simMmaFoldRows8(model, reinterpret_cast<const uint32_t(*)[8]>(acc.data()), fa, fb, rows, k, group,
                            reinterpret_cast<uint32_t(*)[8]>(d.data()));
            const auto a_row = [&](int r) {
              return SimMmaOperands{doubles ? av.data() + r * k : nullptr, ae.data() + r * k, as.data() + r * k,
                                    av32.data() + r * k};
            };
            expectTileAsThePlainModel(model, f.a, f.b, a, b, acc, d, rows, k, group, a_row, fb, mismatches);
          }
          EXPECT_EQ(mismatches, 0);
        }
      }
    }
  }
}

// The tile fold reads only A's rows x k, B's k x 8 and C's rows of operands and writes only D's
// rows: each array ends where a page that cannot be read or written begins, so an access past any
// of them ends the test in either build (the sanitized build leaves the fold unchecked). Tiles of
// one to sixteen rows, k shorter than a group, between groups and past the 32-mark scan's step,
// with the operands' f32 values and without their doubles, with finite operands only and with
// infinities and NaNs among them (whose groups are folded column by column); D is each row folded
// alone.
TEST(SimMmaModel, TheTileFoldReadsOnlyItsOperands) {
  struct Shape {
    int rows, k;
  };
  const Shape shapes[] = {{1, 1}, {3, 7}, {4, 16}, {5, 33}, {2, 31}, {16, 64}, {7, 40}};
  enum class Values { kDoubles, kDoublesAndF32, kF32Only };
  std::mt19937 rng(1143);
  const SimMmaModel& model = *simMmaModel("hopper_blackwell");
  for (const SimFloatFormat& f : {kSimF16, kSimTf32}) {
    const int group = simMmaGroup(model, f);
    for (const Shape& s : shapes) {
      for (const Values values : {Values::kDoubles, Values::kDoublesAndF32, Values::kF32Only})
      for (const bool specials : {false, true}) {
        SCOPED_TRACE("e" + std::to_string(f.exponent_bits) + "m" + std::to_string(f.fraction_bits) + " rows " +
                     std::to_string(s.rows) + " k " + std::to_string(s.k) + " values " +
                     std::to_string(static_cast<int>(values)) + (specials ? " with specials" : ""));
        const size_t na = size_t(s.rows) * s.k, nb = size_t(s.k) * 8;
        auto word = [&] {
          uint32_t w;
          do w = randomWord(rng, f);
          while (plainDecode(f, w).kind != 0 && !(specials && rng() % 4 == 0));
          return w;
        };
        std::vector<uint32_t> a(na), b(nb);
        for (auto& w : a) w = word();
        for (auto& w : b) w = word();
        test::Guarded<double> av(na), bv(nb);
        test::Guarded<int32_t> ae(na), be(nb);
        test::Guarded<uint8_t> as(na), bs(nb);
        test::Guarded<float> av32(na), bv32(nb);
        simMmaDecode(f, a.data(), static_cast<int>(na), SimMmaOperands{av.data(), ae.data(), as.data()});
        simMmaDecode(f, b.data(), static_cast<int>(nb), SimMmaOperands{bv.data(), be.data(), bs.data()});
        for (size_t i = 0; i < na; ++i) av32[i] = static_cast<float>(av[i]);
        for (size_t i = 0; i < nb; ++i) bv32[i] = static_cast<float>(bv[i]);
        const bool with_f32 = values != Values::kDoubles, with_doubles = values != Values::kF32Only;
        const SimMmaOperands fa{with_doubles ? av.data() : nullptr, ae.data(), as.data(), with_f32 ? av32.data() : nullptr};
        const SimMmaOperands fb{with_doubles ? bv.data() : nullptr, be.data(), bs.data(), with_f32 ? bv32.data() : nullptr};
        test::Guarded<uint32_t> acc(size_t(s.rows) * 8), d(size_t(s.rows) * 8);
        for (size_t i = 0; i < size_t(s.rows) * 8; ++i) acc[i] = 0x3F800000u ^ (rng() & 0x807FFFFFu);
        simMmaFoldRows8(model, reinterpret_cast<const uint32_t(*)[8]>(acc.data()), fa, fb, s.rows, s.k, group,
                        reinterpret_cast<uint32_t(*)[8]>(d.data()));
        for (int r = 0; r < s.rows; ++r) {
          uint32_t row_acc[8], row_d[8];
          std::memcpy(row_acc, acc.data() + r * 8, sizeof row_acc);
          const SimMmaOperands a_row{av.data() + r * s.k, ae.data() + r * s.k, as.data() + r * s.k};
          simMmaFoldRow8(model, row_acc, a_row, SimMmaOperands{bv.data(), be.data(), bs.data()}, s.k, group, row_d);
          for (int j = 0; j < 8; ++j) EXPECT_EQ(d[size_t(r) * 8 + j], row_d[j]) << "row " << r << " column " << j;
        }
      }
    }
  }
}

// Decoding operands in the vector form and in the baseline form gives the same doubles, f32 values,
// exponents and special marks, bit for bit, on random words of every format and runs of any
// length, with and without the doubles and the f32 values. The words and every output end where a
// page that cannot be read or written begins, so that a read or a write past them ends the test in
// either build (the sanitized build leaves the decode's vector pass unchecked).
TEST(SimMmaModel, DecodingIsTheSameInBothForms) {
  const SimFloatFormat formats[] = {kSimF16, kSimBf16, kSimTf32, kSimE4m3, kSimE5m2};
  std::mt19937 rng(1141);
  for (const SimFloatFormat& f : formats) {
    for (int trial = 0; trial < 200; ++trial) {
      // Now and then longer than one call of the vector pass.
      const int count = trial % 25 == 0 ? 500 + static_cast<int>(rng() % 600) : 1 + static_cast<int>(rng() % 70);
      const bool with_doubles = trial % 3 != 1, with_f32 = trial % 3 != 0;
      test::Guarded<uint32_t> words(count);
      for (int i = 0; i < count; ++i) words[i] = trial % 3 == 0 ? static_cast<uint32_t>(rng()) : randomWord(rng, f);
      std::vector<double> value[2];
      std::vector<float> value32[2];
      std::vector<int32_t> exponent[2];
      std::vector<uint8_t> special[2];
      for (int form = 0; form < 2; ++form) {
        std::optional<ScopedBaselineIsa> forced;
        if (form == 1) forced.emplace();
        test::Guarded<double> v(count);
        test::Guarded<float> v32(count);
        test::Guarded<int32_t> e(count);
        test::Guarded<uint8_t> sp(count);
        simMmaDecode(f, words.data(), count,
                     SimMmaOperands{with_doubles ? v.data() : nullptr, e.data(), sp.data(), with_f32 ? v32.data() : nullptr});
        value[form].assign(v.data(), v.data() + count);
        value32[form].assign(v32.data(), v32.data() + count);
        exponent[form].assign(e.data(), e.data() + count);
        special[form].assign(sp.data(), sp.data() + count);
      }
      ASSERT_EQ(std::memcmp(value[0].data(), value[1].data(), count * sizeof(double)), 0)
          << "e" << f.exponent_bits << "m" << f.fraction_bits << " trial " << trial;
      ASSERT_EQ(std::memcmp(value32[0].data(), value32[1].data(), count * sizeof(float)), 0)
          << "e" << f.exponent_bits << "m" << f.fraction_bits << " trial " << trial;
      ASSERT_EQ(exponent[0], exponent[1]) << "e" << f.exponent_bits << "m" << f.fraction_bits << " trial " << trial;
      ASSERT_EQ(special[0], special[1]) << "e" << f.exponent_bits << "m" << f.fraction_bits << " trial " << trial;
    }
  }
}

}  // namespace
}  // namespace xk::sim_mma_model_test
