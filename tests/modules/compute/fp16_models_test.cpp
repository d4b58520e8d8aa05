#include "modules/compute/fp16_models.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "core/host_vector_isa.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/fp16_inputs.h"

namespace xk::fp16_models_test {
namespace {

constexpr uint64_t kSeed = 0xF16F16ULL;
constexpr uint16_t kPlusInf = 0x7C00, kMinusInf = 0xFC00, kNaN = 0x7E00, kOne = 0x3C00;

uint16_t half(double v) { return floatToHalfRne(static_cast<float>(v)); }

// One output word (row 0, column 0) of an n = 16 product whose row 0 of A and column 0 of B hold
// the given pairs (the rest zero), from the given accumulator word.
uint32_t word(const Fp16InstructionModel& model, std::vector<std::pair<uint16_t, uint16_t>> pairs, uint32_t acc) {
  const int n = 16;
  std::vector<uint16_t> a(n * n, 0), b(n * n, 0);
  for (size_t k = 0; k < pairs.size(); ++k) {
    a[k] = pairs[k].first;
    b[k * n] = pairs[k].second;
  }
  std::vector<float> c0(n * n, 0.0f);
  c0[0] = std::bit_cast<float>(acc);
  return predictFp16Product(model, kFp16Format, a, b, n, &c0)[0];
}

TEST(Fp16InstructionModels, TheTwoClassesAndNoOther) {
  const Fp16InstructionModel* ampere = findFp16Model("ampere_ada");
  const Fp16InstructionModel* hopper = findFp16Model("hopper_blackwell");
  ASSERT_TRUE(ampere && hopper);
  EXPECT_EQ(ampere->alignment_bits, 24);
  EXPECT_EQ(ampere->group_bytes / kFp16Format.element_bytes, 8);
  EXPECT_EQ(hopper->alignment_bits, 25);
  EXPECT_EQ(hopper->group_bytes / kFp16Format.element_bytes, 16);
  EXPECT_EQ(findFp16Model("volta"), nullptr);
  EXPECT_EQ(findFp16Model(""), nullptr);
}

TEST(Fp16InstructionModels, SpecialValuesSignedZerosAndSubnormalAccumulators) {
  const struct {
    const char* what;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    uint32_t acc;
    uint32_t expected;
  } cases[] = {
      {"zero products, zero accumulator", {}, 0x00000000, 0x00000000},
      {"zero products, -0 accumulator", {{0x8000, kOne}}, 0x80000000, 0x00000000},
      {"smallest subnormal accumulator kept", {}, 0x00000001, 0x00000001},
      {"largest subnormal accumulator kept", {}, 0x007FFFFF, 0x007FFFFF},
      {"negative subnormal accumulator kept", {}, 0x80000005, 0x80000005},
      {"NaN operand", {{kNaN, kOne}}, 0x3F800000, 0x7FFFFFFF},
      {"NaN accumulator", {{kOne, kOne}}, 0x7FC00001, 0x7FFFFFFF},
      {"zero times infinity", {{0x0000, kPlusInf}}, 0x00000000, 0x7FFFFFFF},
      {"+inf and -inf products", {{kPlusInf, kOne}, {kMinusInf, kOne}}, 0x00000000, 0x7FFFFFFF},
      {"finite accumulator and one +inf product", {{kPlusInf, kOne}}, 0x40000000, 0x7F800000},
      {"-inf times +inf", {{kMinusInf, kPlusInf}}, 0x00000000, 0xFF800000},
      {"+inf accumulator stays", {{kOne, kOne}}, 0x7F800000, 0x7F800000},
      {"+inf accumulator and a -inf product", {{kMinusInf, kOne}}, 0x7F800000, 0x7FFFFFFF},
      {"cancelling pairs", {{half(3.5), kOne}, {half(-3.5), kOne}, {half(0.25), half(8)}, {half(-2), kOne}},
       0x00000000, 0x00000000},
  };
  for (const char* name : {"ampere_ada", "hopper_blackwell"})
    for (const auto& c : cases)
      EXPECT_EQ(word(*findFp16Model(name), c.pairs, c.acc), c.expected) << name << ": " << c.what;
}

TEST(Fp16InstructionModels, TermsAreCutBelowTheAlignmentAndTheSumIsCutTowardZero) {
  const Fp16InstructionModel& ampere = *findFp16Model("ampere_ada");
  const uint16_t big = half(32768.0);  // 2^15: two of them make a product at 2^30
  // 2^30 - 2^30 cancels; a product 20 below the alignment exponent survives exactly, one 30 below
  // contributes nothing.
  EXPECT_EQ(word(ampere, {{big, big}, {big, half(-32768.0)}, {half(32.0), half(32.0)}}, 0),
            std::bit_cast<uint32_t>(1024.0f));
  EXPECT_EQ(word(ampere, {{big, big}, {big, half(-32768.0)}, {kOne, kOne}}, 0), 0x00000000u);
  // 1 + 1.5 * 2^-24 is cut to 1.0, where rounding to nearest would give the next float up.
  EXPECT_EQ(word(ampere, {{half(0x1p-12), half(0x1.8p-12)}}, 0x3F800000), 0x3F800000u);
  // Each product is cut on its own: eight products of 1.5 * 2^-25 add 1.5 * 2^-22 exactly, but the
  // Ampere class keeps none of each (its units are 2^-24 here) and the Hopper class one unit of 2^-25
  // of each.
  std::vector<std::pair<uint16_t, uint16_t>> small(8, {half(0x1p-12), half(0x1.8p-13)});
  EXPECT_EQ(word(ampere, small, 0x3F800000), 0x3F800000u);
  EXPECT_EQ(word(*findFp16Model("hopper_blackwell"), small, 0x3F800000), 0x3F800002u);
}

TEST(Fp16InstructionModels, AnswerIsTheSameForAnyThreadCountAndWhenAThreadFailsToStart) {
  std::vector<uint16_t> a, b;
  generateInputs(kSeed, 6, 64, 0, a, b);
  const auto& model = *findFp16Model("hopper_blackwell");
  const auto one = predictFp16Product(model, kFp16Format, a, b, 64, nullptr, 1);
  const auto many = predictFp16Product(model, kFp16Format, a, b, 64, nullptr, 8);
  int started = 0;
  const auto failing = predictFp16Product(model, kFp16Format, a, b, 64, nullptr, 8, [&](std::function<void()> f) {
    if (++started > 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(f));
  });
  EXPECT_EQ(one, many);
  EXPECT_EQ(one, failing);
}

// The instruction models and the independent double-precision answer agree bit for bit on C4.
TEST(Fp16InstructionModels, BothModelsMatchTheIndependentC4Answer) {
  for (const char* name : {"ampere_ada", "hopper_blackwell"})
    for (int n : {64, 128})
      for (uint32_t input : {0u, 1u, 7u}) {
        Fp16PlanSet set;
        set.model = findFp16Model(name);
        set.seed = kSeed;
        const Result<Unit> built = buildInputPlan(set, n, 4, input, 1);
        EXPECT_TRUE(built.ok()) << name << " n=" << n << ": " << (built.ok() ? "" : built.error().context);
      }
}

TEST(Fp16InstructionModels, AModelBrokenOnPurposeIsCaughtAsADefectOfThisTool) {
  const Fp16InstructionModel narrow{8, 16, -132, "ampere_ada"};  // cuts terms 8 bits below the largest
  Fp16PlanSet set;
  set.model = &narrow;
  set.seed = kSeed;
  const Result<Unit> built = buildInputPlan(set, 64, 4, 0, 1);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, FailureKind::inconclusive);
  EXPECT_EQ(built.error().context,
            "the host's instruction model and the independent C4 answer disagree -- a defect of this tool, nothing "
            "about the card");
  EXPECT_TRUE(set.inputs.empty());
  // Other families are not cross-checked, so the same model builds them.
  EXPECT_TRUE(buildInputPlan(set, 64, 1, 0, 2).ok());
  ASSERT_EQ(set.inputs.size(), 1u);
  std::vector<uint16_t> a, b;
  generateInputs(kSeed, 1, 64, 0, a, b);
  EXPECT_EQ(set.inputs[0].bt[3 * 64 + 5], b[5 * 64 + 3]);  // B stored transposed
}

TEST(Fp16PlanSets, AnUnknownClassIsRefusedWithItsName) {
  Fp16PlanSet set;
  const Result<Unit> built = buildPlanSet("volta", false, 2, 1, kSeed, false, set, false);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind, FailureKind::inconclusive);
  EXPECT_EQ(built.error().context, "no instruction model named volta");
}

class SeedVariable {
 public:
  explicit SeedVariable(const char* value) {
    if (const char* old = std::getenv(kExactSeedVariable)) m_old = old;
    if (value)
      ::setenv(kExactSeedVariable, value, 1);
    else
      ::unsetenv(kExactSeedVariable);
  }
  ~SeedVariable() {
    if (m_old)
      ::setenv(kExactSeedVariable, m_old->c_str(), 1);
    else
      ::unsetenv(kExactSeedVariable);
  }

 private:
  std::optional<std::string> m_old;
};

TEST(Fp16HotPlans, RepeatsSeedAndDisarmedInjector) {
  SeedVariable unset(nullptr);
  for (auto [iterations, repeats] : {std::pair{0, 2}, {1, 2}, {2, 2}, {5, 5}})
    EXPECT_EQ(Fp16HotPlans(iterations, 1, 9).repeats, repeats) << iterations;
  Fp16HotPlans plans(1, 3, 0x99);
  EXPECT_EQ(plans.c4_inputs, 3);
  EXPECT_EQ(plans.seed, 0x99u);
  EXPECT_FALSE(plans.seed_from_env);
  EXPECT_FALSE(plans.fp16_inject.armed());
  EXPECT_EQ(plans.fp16_inject.mask, 0x1u);
  EXPECT_STREQ(plans.fp16_inject.env_name, "XK_GEMM_INJECT");
  SeedVariable set("0x10");
  Fp16HotPlans from_env(1, 1, 0x99);
  EXPECT_EQ(from_env.seed, 16u);
  EXPECT_TRUE(from_env.seed_from_env);
}

TEST(Fp16HotPlans, AnUnreadableSeedOrAnUnknownClassFailsAndTheFailureIsKept) {
  {
    SeedVariable bad("seed");
    Fp16HotPlans plans(1, 1, 1);
    const auto got = plansForClass(plans, fp16KernelPassports()[0]);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, FailureKind::inconclusive);
    EXPECT_EQ(got.error().context, "XK_FP16_EXACT_SEED is not a number: seed");
    EXPECT_TRUE(plans.cache.empty());
  }
  SeedVariable unset(nullptr);
  Fp16HotPlans plans(1, 1, 1);
  const Fp16PassportRow unknown{.arch = 70, .model_class = "volta"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto got = plansForClass(plans, unknown);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().context, "no instruction model named volta");
  }
  ASSERT_EQ(plans.cache.size(), 1u);  // built once, never retried
  EXPECT_EQ(plans.cache[0].error, "no instruction model named volta");
}

// Full-size plan sets: each input is 2^30 modelled products.
TEST(SlowFp16HotPlans, OneSetPerClassAndSpecialsFlagBuiltOnce) {
  SeedVariable unset(nullptr);
  Fp16HotPlans plans(1, 1, kSeed);
  Fp16PassportRow row = fp16KernelPassports()[1];  // sm_86, ampere_ada, specials seen
  const auto first = plansForClass(plans, row);
  ASSERT_TRUE(first.ok()) << first.error().context;
  const auto again = plansForClass(plans, row);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  ASSERT_EQ((*first)->inputs.size(), 5u);  // C1, C2, C3, C6, one C4
  EXPECT_EQ((*first)->inputs[3].family, 6);
  EXPECT_EQ((*first)->inputs[0].calls, 2);
  row.specials_seen = "";
  const auto without_specials = plansForClass(plans, row);
  ASSERT_TRUE(without_specials.ok());
  EXPECT_NE(*without_specials, *first);
  EXPECT_EQ((*without_specials)->inputs.size(), 4u);
  row.accum_seen = "accumulating specials seen";
  const auto with_accum = plansForClass(plans, row);
  ASSERT_TRUE(with_accum.ok());
  EXPECT_EQ((*with_accum)->inputs.back().c0.size(), 1024u * 1024u);
  EXPECT_EQ(plans.cache.size(), 3u);
}

TEST(SlowFp16InstructionModels, BothModelsMatchTheIndependentC4AnswerAtFullSize) {
  for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
    Fp16PlanSet set;
    set.model = findFp16Model(name);
    set.seed = kSeed;
    const Result<Unit> built = buildInputPlan(set, 1024, 4, 0, 1);
    EXPECT_TRUE(built.ok()) << name;
  }
}

// The models' vector form and their baseline form give the same words: finite operands of every
// exponent, subnormals, signed zeros, infinities and NaNs now and then, and accumulators of any
// word (NaN payloads, subnormals, the largest floats, whose sums overflow).
TEST(Fp16InstructionModels, VectorAndBaselineFormsAgreeBitForBit) {
  const struct {
    const char* what;
    unsigned special_one_in;  // an infinity or NaN operand once in so many words; 0 for never
    bool with_accumulator;
    unsigned zero_one_in = 0;  // a signed zero once in so many words; 0 for never
  } cases[] = {
      {"finite operands from zero", 0, false},
      {"finite operands onto any accumulator word", 0, true},
      {"rare infinities and NaNs onto any accumulator word", 97, true},
      {"frequent infinities and NaNs", 5, false},
      {"frequent signed zeros onto any accumulator word", 0, true, 3},
      {"signed zeros, infinities and NaNs together", 7, false, 4},
  };
  std::mt19937 rng(114);
  auto operand = [&](unsigned special_one_in, unsigned zero_one_in) {
    const uint16_t w = static_cast<uint16_t>(rng());
    if (zero_one_in && rng() % zero_one_in == 0) return static_cast<uint16_t>(w & 0x8000);
    if (special_one_in && rng() % special_one_in == 0) return static_cast<uint16_t>(w | 0x7C00);
    if ((w & 0x7C00) == 0x7C00) return static_cast<uint16_t>(w & 0x83FF);  // a subnormal or a signed zero
    return w;
  };
  for (const char* name : {"ampere_ada", "hopper_blackwell"})
    for (const int n : {16, 24, 48})
      for (const auto& c : cases) {
        // 24 is three panels of eight columns, one left over from the pairs the vector form runs;
        // the larger group does not divide it.
        if (n % (findFp16Model(name)->group_bytes / kFp16Format.element_bytes) != 0) continue;
        std::vector<uint16_t> a(size_t(n) * n), b(size_t(n) * n);
        for (auto& w : a) w = operand(c.special_one_in, c.zero_one_in);
        for (auto& w : b) w = operand(c.special_one_in, c.zero_one_in);
        std::vector<float> c0(size_t(n) * n);
        for (auto& x : c0) x = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        const std::vector<float>* given = c.with_accumulator ? &c0 : nullptr;
        const Fp16InstructionModel& model = *findFp16Model(name);
        const std::vector<uint32_t> vector_form = predictFp16Product(model, kFp16Format, a, b, n, given, 3);
        ScopedBaselineIsa baseline;
        const std::vector<uint32_t> baseline_form = predictFp16Product(model, kFp16Format, a, b, n, given, 2);
        EXPECT_EQ(vector_form, baseline_form) << name << " n=" << n << ": " << c.what;
      }
}

// The C4 answer's vector form and its baseline form give the same bits, at sizes that fill no tile
// of rows or columns, on half words of every exponent (the top one and subnormals included).
TEST(ExactC4Answer, VectorAndBaselineFormsAgreeBitForBit) {
  std::mt19937 rng(77);
  for (const int n : {1, 3, 8, 13, 37}) {
    std::vector<uint16_t> a(size_t(n) * n), b(size_t(n) * n);
    for (auto& w : a) w = static_cast<uint16_t>(rng());
    for (auto& w : b) w = static_cast<uint16_t>(rng());
    const std::vector<float> vector_form = exactC4Answer(a, b, n, 3);
    ScopedBaselineIsa baseline;
    const std::vector<float> baseline_form = exactC4Answer(a, b, n, 2);
    ASSERT_EQ(vector_form.size(), baseline_form.size());
    EXPECT_EQ(std::memcmp(vector_form.data(), baseline_form.data(), vector_form.size() * sizeof(float)), 0) << "n=" << n;
  }
}

}  // namespace
}  // namespace xk::fp16_models_test
