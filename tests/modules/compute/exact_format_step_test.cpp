#include "modules/compute/exact_format_step.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/self_test_mark.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::exact_format_step_test {
namespace {

constexpr int kN = 64;

// The NVIDIA backend of a simulated card with two answers that tests choose: the machine-code
// description and whether FP32 keeps subnormals.
class ChosenBackend : public IBlasBackend {
 public:
  explicit ChosenBackend(IBlasBackend& inner) : m(inner) {}
  bool supportsFloatGemm(GemmPrecision p) const override { return m.supportsFloatGemm(p); }
  Result<Unit> gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) override { return m.gemm(p, n, a, b, c); }
  bool supportsInt8() const override { return m.supportsInt8(); }
  Result<Unit> gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) override { return m.gemmInt8(n, a, b, c); }
  bool supportsInt4() const override { return m.supportsInt4(); }
  std::string int4RefusalNote() const override { return m.int4RefusalNote(); }
  Result<Unit> gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) override { return m.gemmInt4(n, a, b, c); }
  bool fp64ExactCertified() const override { return m.fp64ExactCertified(); }
  bool fp64ExactObserved() const override { return m.fp64ExactObserved(); }
  Result<Unit> gemmFp64(int n, const double* a, const double* b, double* c) override { return m.gemmFp64(n, a, b, c); }
  bool fp32ExactObserved() const override { return m.fp32ExactObserved(); }
  bool fp32ExactCertified() const override { return m.fp32ExactCertified(); }
  bool fp32KeepsSubnormals() const override { return keeps_subnormals; }
  bool observes(GemmPrecision p) const override { return m.observes(p); }
  std::string backendNote() const override { return m.backendNote(); }
  ExactKernelCode exactKernelCode(GemmPrecision p) const override { return code ? *code : m.exactKernelCode(p); }

  bool keeps_subnormals = true;
  std::optional<ExactKernelCode> code;

 private:
  IBlasBackend& m;
};

// One card of the gemm step: a simulated sm_86 card, its result, lists, flags and phase outcomes.
struct Step {
  explicit Step(std::vector<SimFault> faults = {}, InjectSpec inject = {}, int n = kN, int cc = 86)
      : injector(inject) {
    machine = std::make_unique<SimMachine>(test::oneNvidiaCard(cc, std::move(faults)));
    rt = &machine->runtime(Vendor::NVIDIA);
    rt->setDevice(0);
    inner = std::move(createCudaGemmBackend(*rt)).value();
    backend = std::make_unique<ChosenBackend>(*inner);
    seed.seed = 0x5eed;
    config.on_phase = [this](const std::string& p, PhaseOutcome o, const std::string& text) {
      phases.emplace_back(p, o, text);
    };
    mark = [this] { markSelfTest(banner, "XK_GEMM_INJECT=0", result.metrics, result); };
    ctx = std::make_unique<ExactStepContext>(
        ExactStepContext{config, *backend, *rt, seed, n, injector, mark, result, outcome});
  }

  Result<Unit> run(ExactFormat format, CertificationLevel level = CertificationLevel::certified) {
    const GemmPrecision p = exactFormatPrecision(format);
    level = gateExactFormat(*ctx, format, p, level);
    if (level == CertificationLevel::none) return Unit{};
    stats = ExactRunStats{};
    return exactFormatStep(*ctx, format, p, level, stats);
  }
  std::optional<double> metric(uint8_t stem, const char* p) const { return findMetricValue(result, metricKey(stem, p)); }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  std::unique_ptr<IBlasBackend> inner;
  std::unique_ptr<ChosenBackend> backend;
  TestConfig config;
  ExactSeed seed;
  InjectSpec injector;
  std::string banner;
  SelfTestHook mark;
  GpuModuleResult result;
  GemmSweepOutcome outcome;
  ExactRunStats stats;
  std::vector<std::tuple<std::string, PhaseOutcome, std::string>> phases;
  std::unique_ptr<ExactStepContext> ctx;
};

namespace stem = metric_stem;

ExactRunStats counts(uint64_t words, int32_t answers, int32_t inputs, uint64_t unwritten, int32_t calls,
                     int32_t no_output) {
  ExactRunStats s;
  s.compared_words = words;
  s.compared_answers = answers;
  s.distinct_inputs = inputs;
  s.unwritten_words = unwritten;
  s.calls = calls;
  s.no_output_calls = no_output;
  return s;
}

TEST(ExactFormatStep, ACleanCertifiedRunPassesWithItsLineAndCounts) {
  Step s;
  ASSERT_TRUE(s.run(ExactFormat::int8).ok());
  EXPECT_EQ(s.result.evidence,
            "exact INT8 check: seed 0x0000000000005eed, n=64, families E1-E3 x 2 call(s), E4 x 4 fresh input(s); "
            "10 call(s)");
  EXPECT_EQ(s.metric(stem::gemm_exact_compared_words_count_, "int8"), 10.0 * kN * kN);
  EXPECT_EQ(s.metric(stem::gemm_exact_compared_answers_count_, "int8"), 10.0);
  EXPECT_EQ(s.metric(stem::gemm_exact_distinct_inputs_count_, "int8"), 7.0);
  EXPECT_EQ(s.metric(stem::gemm_exact_kernel_sm_code_, "int8"), 86.0);
  EXPECT_EQ(findMetricValue(s.result, "gemm_mismatches_count_int8"), 0.0);
  EXPECT_FALSE(s.metric(stem::gemm_exact_finding_code_, "int8").has_value());
  ASSERT_EQ(s.phases.size(), 1u);
  EXPECT_EQ(std::get<1>(s.phases[0]), kPhasePass);
  EXPECT_EQ(std::get<2>(s.phases[0]), formatBitExactVerdict(10.0 * kN * kN, 10, 0, 0, 7.0));
  EXPECT_TRUE(s.outcome.ran_any);
  EXPECT_FALSE(s.outcome.any_outside || s.outcome.outside_confirmed || s.outcome.outside_pending);
}

TEST(ExactFormatStep, AnInjectedWordFailsTheFormatUnderTheSelfTestBanner) {
  Step s({}, InjectSpec{0, 0x1});
  ASSERT_TRUE(s.run(ExactFormat::int8).ok());
  const std::string& e = s.result.evidence;
  EXPECT_EQ(e.rfind(std::string(kSelfTestBanner) + "XK_GEMM_INJECT=0; exact INT8 check: seed", 0), 0u) << e;
  EXPECT_NE(e.find("; first wrong word: family E1 input 0, call 2, row 0, column 0: card 0x"), std::string::npos) << e;
  EXPECT_NE(e.find("; 1 word(s) of repeats differ from the first answer to the same input"), std::string::npos);
  EXPECT_NE(e.find("; ladder on the first INT8 finding (family E1 input 0, call 2)"), std::string::npos) << e;
  EXPECT_EQ(findMetricValue(s.result, "gemm_mismatches_count_int8"), 1.0);
  EXPECT_EQ(findMetricValue(s.result, "gemm_injected_flag"), 1.0);
  EXPECT_NE(s.metric(stem::gemm_exact_finding_code_, "int8").value_or(0), 0.0);
  EXPECT_EQ(s.metric(stem::gemm_exact_ladder_calls_count_, "int8"), 5.0);
  EXPECT_EQ(s.metric(stem::gemm_exact_ladder_same_words_count_, "int8"), 0.0);
  ASSERT_EQ(s.phases.size(), 1u);
  EXPECT_EQ(std::get<1>(s.phases[0]), kPhaseFail);
  EXPECT_TRUE(s.outcome.any_outside && s.outcome.outside_confirmed);
  EXPECT_FALSE(s.outcome.outside_pending);
}

TEST(ExactFormatStep, TheGateLowersTheLevelByThePassport) {
  auto code = [](int arch, const char* kernel, int version) {
    ExactKernelCode c;
    c.available = true;
    c.arch = arch;
    c.kernel = kernel;
    c.code_version = c.ptx_version = version;
    return c;
  };
  const struct {
    const char* what;
    ExactFormat format;
    CertificationLevel entry;
    std::optional<ExactKernelCode> code;
    CertificationLevel level;
    bool uncovered, stopped;
    std::optional<double> sm_code;
    std::vector<std::string> unconfirmed;
  } cases[] = {
      {"FP64 on an A100", ExactFormat::fp64, CertificationLevel::certified, code(80, "fmaGemmFp64", 80),
       CertificationLevel::observed, true, false, 80.0, {}},
      {"FP32 on sm_87", ExactFormat::fp32, CertificationLevel::certified, code(87, "fmaGemmFp32", 87),
       CertificationLevel::observed, false, false, 87.0, {}},
      {"AMD backend", ExactFormat::int8, CertificationLevel::certified, ExactKernelCode{},
       CertificationLevel::certified, false, false, std::nullopt, {}},
      {"sm_121 runs sm_120 code", ExactFormat::int8, CertificationLevel::certified,
       [&] { auto c = code(121, "exactS8K32", 121); c.code_version = 120; return c; }(), CertificationLevel::none,
       false, true, 120.0, {"INT8"}},
      {"observed and not checked", ExactFormat::int8, CertificationLevel::observed, code(86, "exactS8K16", 86),
       CertificationLevel::none, false, true, 86.0, {}},
      {"no level", ExactFormat::int8, CertificationLevel::none, code(86, "exactS8K16", 86), CertificationLevel::none,
       false, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Step s;
    s.backend->code = c.code;
    const GemmPrecision p = exactFormatPrecision(c.format);
    EXPECT_EQ(gateExactFormat(*s.ctx, c.format, p, c.entry), c.level) << c.what;
    EXPECT_EQ(s.metric(stem::gemm_exact_kernel_uncovered_flag_, precisionName(p)).has_value(), c.uncovered) << c.what;
    EXPECT_EQ(s.metric(stem::gemm_exact_stopped_flag_, precisionName(p)).has_value(), c.stopped) << c.what;
    EXPECT_EQ(s.metric(stem::gemm_exact_kernel_sm_code_, precisionName(p)), c.sm_code) << c.what;
    EXPECT_EQ(s.outcome.lists.exact_unconfirmed, c.unconfirmed) << c.what;
    if (c.stopped) {
      ASSERT_EQ(s.phases.size(), 1u) << c.what;
      EXPECT_EQ(std::get<2>(s.phases[0]), "exact check cannot run on this card -- not measured");
    }
    EXPECT_EQ(s.result.evidence.empty(), c.level == c.entry) << c.what;
  }
}

TEST(ExactFormatStep, FP32PlansItsSubnormalFamilyOnlyWhereTheCardKeepsSubnormals) {
  for (bool keeps : {true, false}) {
    Step s;
    s.backend->keeps_subnormals = keeps;
    ASSERT_TRUE(s.run(ExactFormat::fp32).ok());
    const std::string line = keeps ? "families E1-E3 and E5 x 2 call(s), E4 x 4 fresh input(s); 12 call(s)"
                                   : "families E1-E3 x 2 call(s), E4 x 4 fresh input(s); 10 call(s)";
    EXPECT_NE(s.result.evidence.find(line), std::string::npos) << s.result.evidence;
    EXPECT_EQ(s.result.evidence.find("; E5 (FP32's subnormal range) not run: this GPU's FP32 flushes subnormals") !=
                  std::string::npos,
              !keeps);
    EXPECT_EQ(s.metric(stem::gemm_exact_compared_words_count_, "fp32"), (keeps ? 12.0 : 10.0) * kN * kN);
  }
}

TEST(ExactFormatStep, AnObservedFormatIsMeasuredWithoutAVerdict) {
  Step s;
  ASSERT_TRUE(s.run(ExactFormat::fp32, CertificationLevel::observed).ok());
  EXPECT_EQ(s.result.evidence.rfind("exact FP32 check (an observation: no verdict rests on it): seed 0x", 0), 0u);
  EXPECT_EQ(findMetricValue(s.result, "gemm_fma_chain_mismatches_uncertified_count_fp32"), 0.0);
  EXPECT_FALSE(findMetricValue(s.result, "gemm_mismatches_count_fp32").has_value());
  ASSERT_EQ(s.phases.size(), 1u);
  EXPECT_EQ(s.phases[0], std::make_tuple(std::string("fp32"), kPhaseMeasured, std::string("fma chain: 0 word(s) differ")));
  EXPECT_FALSE(s.outcome.any_outside);
}

TEST(ExactFormatStep, SummariesOfCallsWithoutValidOutput) {
  const struct {
    const char* what;
    CertificationLevel level;
    ExactRunStats stats;
    PhaseOutcome phase;
    std::string phase_text;  // empty: the verdict text
    const char* evidence_part;
    bool any_outside, pending;
    std::vector<std::string> unwritten;
  } cases[] = {
      {"only calls with no valid output", CertificationLevel::certified,
       counts(0, 0, 0, 0, 10, 10), kPhaseNotMeasured, "no valid output -- not measured",
       "; 10 of 10 call(s) came back with at least 99% of their words wrong: no valid output, none of their words "
       "counted",
       true, true, {}},
      {"wrote nothing", CertificationLevel::certified,
       counts(40960, 0, 0, 40960, 10, 0), kPhaseNotMeasured,
       "wrote no output -- not measured", "10 call(s)", false, false, {"INT8"}},
      {"certified with unwritten words", CertificationLevel::certified,
       counts(40960, 10, 7, 3, 10, 0),
       kPhaseNotMeasured, "", "10 call(s)", false, false, {"INT8"}},
      {"observed with unwritten words", CertificationLevel::observed,
       counts(40960, 10, 7, 3, 10, 0),
       kPhaseMeasured, "0 word(s) differ", "; the int8 observation left 3 word(s) at the fill: no verdict rests on it",
       false, false, {}},
  };
  for (const auto& c : cases) {
    Step s;
    summariseExactFormat(*s.ctx, ExactFormat::int8, GemmPrecision::int8, c.level, c.stats);
    EXPECT_NE(s.result.evidence.find(c.evidence_part), std::string::npos) << c.what << ": " << s.result.evidence;
    ASSERT_EQ(s.phases.size(), 1u);
    EXPECT_EQ(std::get<1>(s.phases[0]), c.phase) << c.what;
    const std::string expected =
        c.phase_text.empty() ? formatBitExactVerdict(40960, 10, 0, 3, 7.0) : c.phase_text;
    EXPECT_EQ(std::get<2>(s.phases[0]), expected) << c.what;
    EXPECT_EQ(s.outcome.any_outside, c.any_outside) << c.what;
    EXPECT_EQ(s.outcome.outside_pending, c.pending) << c.what;
    EXPECT_FALSE(s.outcome.outside_confirmed) << c.what;
    EXPECT_EQ(s.outcome.lists.exact_unwritten, c.unwritten) << c.what;
  }
}

TEST(ExactFormatStep, StopsOfTheToolAreNotesAndListEntries) {
  // A host answer in doubt (before any finding) and an invalid seed.
  for (CertificationLevel level : {CertificationLevel::certified, CertificationLevel::observed}) {
    Step s;
    {
      ScopedHostAnswerFault fault(5, 0x4);
      ASSERT_TRUE(s.run(ExactFormat::fp32, level).ok());
    }
    EXPECT_NE(s.result.evidence.find(
                  "the exact FP32 check stopped on a defect of this program before it reached a conclusion ("),
              std::string::npos)
        << s.result.evidence;
    EXPECT_NE(s.result.evidence.find("defect of this tool"), std::string::npos);
    EXPECT_EQ(s.metric(stem::gemm_exact_stopped_flag_, "fp32"), 1.0);
    EXPECT_EQ(s.outcome.lists.exact_stopped,
              level == CertificationLevel::certified ? std::vector<std::string>{"FP32"} : std::vector<std::string>{});
    ASSERT_EQ(s.phases.size(), 1u);
    EXPECT_EQ(s.phases[0], std::make_tuple(std::string("fp32"), kPhaseNotMeasured,
                                           std::string("exact check stopped on a defect of this program -- not measured")));
  }
  Step bad_seed;
  bad_seed.seed.error = "XK_FP16_EXACT_SEED is not a number: 12x";
  for (ExactFormat f : {ExactFormat::int8, ExactFormat::int4, ExactFormat::fp64, ExactFormat::fp32})
    ASSERT_TRUE(bad_seed.run(f).ok());
  EXPECT_EQ(bad_seed.outcome.lists.exact_stopped, (std::vector<std::string>{"INT8", "INT4", "FP64", "FP32"}));
  EXPECT_NE(bad_seed.result.evidence.find("the exact INT4 check stopped on a defect of this program before it reached "
                                          "a conclusion (XK_FP16_EXACT_SEED is not a number: 12x)"),
            std::string::npos);
  EXPECT_FALSE(bad_seed.outcome.ran_any);
}

TEST(ExactFormatStep, ACudaErrorAfterAFindingWritesTheSummaryFirst) {
  SimFault wrong;
  wrong.kind = SimFaultKind::wrong_word;
  wrong.kernel = "exactS8K32";
  wrong.word = 3;
  SimFault fails;
  fails.kind = SimFaultKind::call_fails;
  fails.call = "launchkernel";
  fails.status = 700;
  fails.nth = 4;
  Step s({wrong, fails});
  const Result<Unit> r = s.run(ExactFormat::int8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_NE(s.result.evidence.find("; first wrong word: family E1 input 0, call 1, row 3, column 0"), std::string::npos)
      << s.result.evidence;
  EXPECT_NE(s.result.evidence.find("ladder on the first INT8 finding (family E1 input 0, call 1)"), std::string::npos);
  EXPECT_NE(s.result.evidence.find("stopped after 1 repeat(s)"), std::string::npos);
  EXPECT_FALSE(s.metric(stem::gemm_exact_ladder_calls_count_, "int8").has_value());
  EXPECT_TRUE(s.outcome.outside_confirmed);
}

TEST(ExactFormatStep, OutcomeTextsAgreeWithTheirCount) {
  EXPECT_EQ(exactUnconfirmedCodeText({"INT8"}),
            "the exact INT8 check could not run this build's confirmed machine code on this card, so it certifies "
            "nothing (the note above says why)");
  EXPECT_EQ(exactUnconfirmedCodeText({"INT8", "FP64"}),
            "the exact INT8, FP64 checks could not run this build's confirmed machine code on this card, so they "
            "certify nothing (the note above says why)");
  EXPECT_EQ(exactStoppedText({"FP32"}),
            "the exact FP32 check stopped on a defect of this program before reaching a conclusion, so it certifies "
            "nothing (the note above says what stopped it). Re-run; if it repeats, send the report");
  EXPECT_EQ(exactUnwrittenText({"INT8"}, false),
            "the exact INT8 check left words of its answers unwritten, so it did not finish and certifies nothing");
  EXPECT_EQ(exactUnwrittenText({"INT8", "INT4"}, true),
            "the exact INT8, INT4 checks left words of their answers unwritten, so they did not finish and certify "
            "nothing (the backend's kernel not writing all of its answer, a context that stopped executing, or the "
            "card: this run cannot tell them apart). Re-test after a device reset; if it repeats, try another driver "
            "before drawing a conclusion about the card.");
  EXPECT_EQ(noOutputText({"fp16"}, false),
            "the matmul returned success and wrote no output for fp16, so that check did not run and nothing about it "
            "was measured");
  EXPECT_EQ(noOutputText({kExactFp16NoOutputName}, true),
            "our exact FP16 kernel left words of its answers unwritten, so that check did not run and nothing about "
            "it was measured (our kernel not writing all of its answer, a context that stopped executing, or the "
            "card: this run cannot tell them apart). Re-test after a device reset; if it repeats, try another driver "
            "before drawing a conclusion about the card.");
  EXPECT_EQ(noOutputText({"bf16", kExactFp16NoOutputName, "tf32"}, true),
            "the matmul returned success and wrote no output for bf16, tf32; our exact FP16 kernel left words of its "
            "answers unwritten, so those checks did not run and nothing about them was measured (a matmul library "
            "that skipped the work, our kernel not writing all of its answer, a context that stopped executing, or "
            "the card: this run cannot tell them apart). Re-test after a device reset; if it repeats, try another "
            "driver or library before drawing a conclusion about the card.");
}

// The whole INT8 check at the gemm step's size on the sm_75 kernel (8 x 8 integer tiles).
TEST(SlowExactFormatStep, AnSm75CardComparesInt8BitForBitAtFullSize) {
  Step clean({}, {}, 1024, 75);
  ASSERT_TRUE(clean.run(ExactFormat::int8).ok());
  EXPECT_EQ(clean.result.evidence,
            "exact INT8 check: seed 0x0000000000005eed, n=1024, families E1-E3 x 2 call(s), E4 x 4 fresh input(s); "
            "10 call(s)");
  EXPECT_EQ(clean.metric(stem::gemm_exact_kernel_sm_code_, "int8"), 75.0);
  Step injected({}, InjectSpec{0, 0x1}, 1024, 75);
  ASSERT_TRUE(injected.run(ExactFormat::int8).ok());
  const std::string& e = injected.result.evidence;
  EXPECT_EQ(e.rfind(std::string(kSelfTestBanner), 0), 0u) << e;
  EXPECT_NE(e.find("n=1024, families E1-E3 x 2 call(s), E4 x 4 fresh input(s); 10 call(s); first wrong word: family "
                   "E1 input 0, call 2, row 0, column 0"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("; ladder on the first INT8 finding (family E1 input 0, call 2)"), std::string::npos) << e;
}

TEST(ExactFormatStep, PlansFollowTheConfiguration) {
  Step s;
  TestConfig config;
  config.gemm_iters = 3;
  config.gemm_exact_c4_inputs = 0;
  const auto plan = planExactFamilies(config, *s.backend, ExactFormat::fp32);
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[3].family, 5);
  EXPECT_EQ(plan[3].calls, 3);
  EXPECT_EQ(plan[4].family, 4);
  EXPECT_EQ(plan[4].calls, 1);
  EXPECT_EQ(planExactFamilies(TestConfig{}, *s.backend, ExactFormat::int8).size(), 7u);
}

}  // namespace
}  // namespace xk::exact_format_step_test
