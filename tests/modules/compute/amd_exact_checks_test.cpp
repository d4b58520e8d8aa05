// The exact INT8, INT4, FP64 and FP32 checks on simulated AMD cards, through the AMD backend and
// the engine both vendors share. The rules the engine applies alike to every backend are tested
// with it (exact_format_step_test.cpp); these tests show what AMD cards of each family run.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/amd_gemm_backend.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/self_test_mark.h"
#include "tests/support/sim_amd_card.h"

namespace xk {
namespace amd_exact_checks_test {
namespace {

constexpr int kN = 64;  // the tiles need a multiple of 32
namespace stem = metric_stem;
using Phase = std::tuple<std::string, PhaseOutcome, std::string>;

SimFault kernelFault(SimFaultKind kind, const char* kernel, uint64_t word = 0) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  f.word = word;
  return f;
}

// A word of an n = 64 answer past the 32 x 32 known-answer test's, so creation still trusts the
// kernel that the fault then makes wrong: row 12, column 25 of the exact checks' column-major answer.
constexpr uint64_t kPastKnownAnswer = 25 * kN + 12;

// One simulated AMD card and its exact checks at n = 64 (gemm_iters 1, two fresh E4 inputs).
struct AmdExact {
  // `verified` false: the family's backend without its creation's known-answer test, for faults
  // that test would meet first.
  explicit AmdExact(const std::string& gfx, std::vector<SimFault> faults = {}, InjectSpec inject = {},
                    const std::string& targets = "", bool verified = true)
      : injector(inject) {
    machine = std::make_unique<SimMachine>(test::oneAmdCard(gfx, std::move(faults), targets));
    rt = &machine->runtime(Vendor::AMD);
    rt->setDevice(0);
    if (verified) {
      auto made = createAmdGemmBackend(*rt);
      if (!made.ok()) {
        refusal = made.error();
        return;
      }
      backend = std::move(made).value();
    } else {
      backend = std::make_unique<AmdGemmBackend>(*rt, gfx);
    }
    seed.seed = 0x5eed;
    config.gemm_iters = 1;
    config.gemm_exact_c4_inputs = 2;
    config.on_phase = [this](const std::string& p, PhaseOutcome o, const std::string& text) {
      phases.emplace_back(p, o, text);
    };
    mark = [this] { markSelfTest(banner, "XK_GEMM_INJECT=0", result.metrics, result); };
    ctx = std::make_unique<ExactStepContext>(
        ExactStepContext{config, *backend, *rt, seed, kN, injector, mark, result, outcome});
  }

  // The format as the walk runs it: at the backend's standing, through the gate; nullopt when the
  // backend offers no such check.
  std::optional<Result<Unit>> run(ExactFormat format) {
    const GemmPrecision p = exactFormatPrecision(format);
    if ((format == ExactFormat::int8 && !backend->supportsInt8()) ||
        (format == ExactFormat::int4 && !backend->supportsInt4()))
      return std::nullopt;
    CertificationLevel level = gateExactFormat(*ctx, format, p, exactCertificationLevel(*backend, p));
    if (level == CertificationLevel::none) return std::nullopt;
    stats = ExactRunStats{};
    return exactFormatStep(*ctx, format, p, level, stats);
  }
  std::optional<double> metric(uint8_t s, const char* p) const { return findMetricValue(result, metricKey(s, p)); }
  std::optional<double> metric(const char* key) const { return findMetricValue(result, key); }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  std::optional<Error> refusal;
  std::unique_ptr<IBlasBackend> backend;
  TestConfig config;
  ExactSeed seed;
  InjectSpec injector;
  std::string banner;
  SelfTestHook mark;
  GpuModuleResult result;
  GemmSweepOutcome outcome;
  ExactRunStats stats;
  std::vector<Phase> phases;
  std::unique_ptr<ExactStepContext> ctx;
};

struct FormatCase {
  ExactFormat format;
  const char* label;
  const char* name;
  const char* families;
  int calls, inputs;
};
const FormatCase kFormats[] = {
    {ExactFormat::int8, "INT8", "int8", "E1-E3", 8, 5},
    {ExactFormat::int4, "INT4", "int4", "E1-E3", 8, 5},
    {ExactFormat::fp64, "FP64", "fp64", "E1-E3", 8, 5},
    {ExactFormat::fp32, "FP32", "fp32", "E1-E3 and E5", 10, 6},
};

TEST(AmdExactChecks, EveryFormatIsBitExactOnAGfx1100) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.label);
    AmdExact card("gfx1100");
    ASSERT_FALSE(card.refusal) << card.refusal->context;
    auto r = card.run(f.format);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(card.result.evidence, std::string("exact ") + f.label +
                                        " check: seed 0x0000000000005eed, n=64, families " + f.families +
                                        " x 2 call(s), E4 x 2 fresh input(s); " + std::to_string(f.calls) +
                                        " call(s)");
    EXPECT_EQ(card.metric(stem::gemm_exact_compared_answers_count_, f.name), f.calls);
    EXPECT_EQ(card.metric(stem::gemm_exact_distinct_inputs_count_, f.name), f.inputs);
    EXPECT_EQ(card.metric(stem::gemm_exact_compared_words_count_, f.name), double(f.calls) * kN * kN);
    EXPECT_EQ(card.metric((std::string("gemm_mismatches_count_") + f.name).c_str()), 0.0);
    EXPECT_FALSE(card.metric(stem::gemm_exact_kernel_sm_code_, f.name).has_value());
    ASSERT_EQ(card.phases.size(), 1u);
    EXPECT_EQ(std::get<0>(card.phases[0]), f.name);
    EXPECT_EQ(std::get<1>(card.phases[0]), kPhasePass);
    EXPECT_EQ(std::get<2>(card.phases[0]).rfind("bit-exact  (0 of ", 0), 0u) << std::get<2>(card.phases[0]);
    EXPECT_FALSE(card.outcome.any_outside);
    EXPECT_TRUE(card.outcome.lists.exact_unwritten.empty());
  }
}

TEST(AmdExactChecks, AnInjectedWordFailsEachFormatUnderTheBannerOnce) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.label);
    AmdExact card("gfx1100", {}, InjectSpec{0, 0x1});
    auto r = card.run(f.format);
    ASSERT_TRUE(r && r->ok());
    const std::string& e = card.result.evidence;
    const std::string banner = std::string(kSelfTestBanner) + "XK_GEMM_INJECT=0; ";
    EXPECT_EQ(e.rfind(banner, 0), 0u) << e;
    EXPECT_EQ(e.find(kSelfTestBanner, 1), std::string::npos) << e;
    EXPECT_EQ(card.metric("gemm_injected_flag"), 1.0);
    EXPECT_EQ(card.metric((std::string("gemm_mismatches_count_") + f.name).c_str()), 1.0);
    EXPECT_EQ(card.metric(stem::gemm_exact_repeat_differs_count_, f.name), 1.0);
    const std::string lead = "; first wrong word: family E1 input 0, call 2, row 0, column 0: card 0x";
    const size_t at = e.find(lead);
    ASSERT_NE(at, std::string::npos) << e;
    // The card's word and the right one, in the answer's width; FP64's plant is in the low half.
    const int digits = f.format == ExactFormat::fp64 ? 16 : 8;
    const std::string card_word = e.substr(at + lead.size(), digits);
    const std::string right_lead = ", right 0x";
    ASSERT_EQ(e.substr(at + lead.size() + digits, right_lead.size()), right_lead) << e;
    const std::string right_word = e.substr(at + lead.size() + digits + right_lead.size(), digits);
    const uint64_t difference = std::stoull(card_word, nullptr, 16) ^ std::stoull(right_word, nullptr, 16);
    EXPECT_EQ(difference, 1u) << card_word << " " << right_word;
    EXPECT_NE(e.find("; 1 word(s) of repeats differ from the first answer to the same input"), std::string::npos);
    EXPECT_NE(e.find(std::string("; ladder on the first ") + f.label + " finding (family E1 input 0, call 2)"),
              std::string::npos)
        << e;
    EXPECT_EQ(card.metric(stem::gemm_exact_ladder_calls_count_, f.name), 5.0);
    EXPECT_EQ(card.metric(stem::gemm_exact_ladder_same_words_count_, f.name), 0.0);
    EXPECT_EQ(card.metric(stem::gemm_exact_ladder_other_words_count_, f.name), 0.0);
    ASSERT_EQ(card.phases.size(), 1u);
    EXPECT_EQ(std::get<1>(card.phases[0]), kPhaseFail);
  }
}

TEST(AmdExactChecks, FaultsOnTheInt8TileKernel) {
  // A wrong word the known-answer test cannot see: a localised finding of the card.
  AmdExact wrong("gfx1100", {kernelFault(SimFaultKind::wrong_word, "gemmTileWmma11I8", kPastKnownAnswer)});
  ASSERT_FALSE(wrong.refusal) << wrong.refusal->context;
  auto r = wrong.run(ExactFormat::int8);
  ASSERT_TRUE(r && r->ok());
  EXPECT_NE(wrong.result.evidence.find("; first wrong word: family E1 input 0, call 1, row 12, column 25"),
            std::string::npos)
      << wrong.result.evidence;
  EXPECT_NE(wrong.metric(stem::gemm_exact_finding_code_, "int8").value_or(0), 0.0);
  EXPECT_FALSE(wrong.metric("gemm_injected_flag").has_value());
  ASSERT_EQ(wrong.phases.size(), 1u);
  EXPECT_EQ(std::get<1>(wrong.phases[0]), kPhaseFail);

  // A kernel that stopped executing after the backend was made: every call comes back unwritten.
  AmdExact idle("gfx1100", {kernelFault(SimFaultKind::no_exec, "gemmTileWmma11I8")}, {}, "", false);
  r = idle.run(ExactFormat::int8);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(idle.outcome.lists.exact_unwritten, std::vector<std::string>{"INT8"});
  EXPECT_EQ(idle.metric(stem::gemm_exact_unwritten_words_count_, "int8"), 8.0 * kN * kN);
  EXPECT_FALSE(idle.metric("gemm_mismatches_count_int8").has_value());
  ASSERT_EQ(idle.phases.size(), 1u);
  EXPECT_EQ(idle.phases[0], Phase("int8", kPhaseNotMeasured, "wrote no output -- not measured"));
}

TEST(AmdExactChecks, AnUnreadableSeedStopsEveryCheckAndListsOnlyTheCertifiedOnes) {
  // On a gfx1201, FP64 and FP32 are observations: their stop is noted but lists nothing.
  AmdExact card("gfx1201");
  card.seed = resolveExactSeed("12x", std::nullopt, 0x5eed);
  ASSERT_EQ(card.seed.error, "XK_FP16_EXACT_SEED is not a number: 12x");
  for (const FormatCase& f : kFormats) {
    auto r = card.run(f.format);
    ASSERT_TRUE(r && r->ok()) << f.label;
    EXPECT_EQ(card.metric(stem::gemm_exact_stopped_flag_, f.name), 1.0) << f.label;
    EXPECT_NE(card.result.evidence.find(std::string("the exact ") + f.label +
                                        " check stopped on a defect of this program before it reached a conclusion "
                                        "(XK_FP16_EXACT_SEED is not a number: 12x)"),
              std::string::npos)
        << card.result.evidence;
  }
  EXPECT_EQ(card.outcome.lists.exact_stopped, (std::vector<std::string>{"INT8", "INT4"}));
  EXPECT_FALSE(card.outcome.ran_any);
}

TEST(AmdExactChecks, AGfx12CardCertifiesItsIntegersAndObservesItsFloats) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.label);
    AmdExact card("gfx1201");
    ASSERT_FALSE(card.refusal) << card.refusal->context;
    auto r = card.run(f.format);
    ASSERT_TRUE(r && r->ok());
    ASSERT_EQ(card.phases.size(), 1u);
    const bool integer = f.format == ExactFormat::int8 || f.format == ExactFormat::int4;
    if (integer) {
      EXPECT_EQ(card.result.evidence.rfind(std::string("exact ") + f.label + " check: seed 0x", 0), 0u);
      EXPECT_EQ(card.metric((std::string("gemm_mismatches_count_") + f.name).c_str()), 0.0);
      EXPECT_EQ(std::get<1>(card.phases[0]), kPhasePass);
    } else {
      EXPECT_EQ(card.result.evidence.rfind(std::string("exact ") + f.label +
                                               " check (an observation: no verdict rests on it): seed 0x",
                                           0),
                0u);
      EXPECT_EQ(card.metric((std::string("gemm_fma_chain_mismatches_uncertified_count_") + f.name).c_str()), 0.0);
      EXPECT_FALSE(card.metric((std::string("gemm_mismatches_count_") + f.name).c_str()).has_value());
      EXPECT_EQ(card.phases[0], Phase(f.name, kPhaseMeasured, "fma chain: 0 word(s) differ"));
    }
  }
  // The gfx12 tiles compute the INT8 products: a wrong word of theirs is the finding.
  AmdExact wrong("gfx1201", {kernelFault(SimFaultKind::wrong_word, "gemmTileWmma12I8", kPastKnownAnswer)});
  auto r = wrong.run(ExactFormat::int8);
  ASSERT_TRUE(r && r->ok());
  EXPECT_NE(wrong.result.evidence.find("first wrong word: family E1 input 0, call 1, row 12, column 25"),
            std::string::npos)
      << wrong.result.evidence;
}

TEST(AmdExactChecks, AMatrixCoreCardRunsInt8AloneWhereTheProgramCarriesItsCode) {
  AmdExact card("gfx942", {}, {}, test::kCdnaProgram);
  ASSERT_FALSE(card.refusal) << card.refusal->context;
  std::vector<std::string> ran;
  for (const FormatCase& f : kFormats) {
    auto r = card.run(f.format);
    if (!r) continue;
    ASSERT_TRUE(r->ok()) << f.label;
    ran.push_back(f.label);
  }
  EXPECT_EQ(ran, std::vector<std::string>{"INT8"});
  EXPECT_EQ(card.result.evidence,
            "exact INT8 check: seed 0x0000000000005eed, n=64, families E1-E3 x 2 call(s), E4 x 2 fresh input(s); "
            "8 call(s)");
  EXPECT_EQ(card.phases.size(), 1u);

  // The products come from the MFMA tiles (64-lane wavefronts).
  AmdExact wrong("gfx942", {kernelFault(SimFaultKind::wrong_word, "gemmTileMfmaI8K32", kPastKnownAnswer)}, {},
                 test::kCdnaProgram);
  ASSERT_FALSE(wrong.refusal) << wrong.refusal->context;
  auto r = wrong.run(ExactFormat::int8);
  ASSERT_TRUE(r && r->ok());
  EXPECT_NE(wrong.result.evidence.find("first wrong word: family E1 input 0, call 1, row 12, column 25"),
            std::string::npos)
      << wrong.result.evidence;

  // Under this program's own targets a gfx9 card has no backend, so no exact check runs on it.
  AmdExact own("gfx942");
  ASSERT_TRUE(own.refusal);
  EXPECT_EQ(own.refusal->context, "this build carries no gemm check kernels for gfx942");
}

}  // namespace
}  // namespace amd_exact_checks_test
}  // namespace xk
