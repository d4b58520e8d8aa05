#include "modules/compute/precision_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/build_facts.h"
#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/fp16_kernel_passports.h"
#include "tests/support/scripted_gemm_backend.h"

namespace xk::precision_sweep_test {
namespace {

constexpr int kN = 64;

struct Line {
  PhaseOutcome level = -1;
  std::string text;
  bool operator==(const Line&) const = default;
};
void PrintTo(const Line& line, std::ostream* os) { *os << line.level << " \"" << line.text << "\""; }

// One simulated card of the given compute capability behind a scripted backend, at n = 64.
struct Card {
  explicit Card(int cc) : plans(1, 4, 0x5eed) {
    SimMachineSpec spec;
    spec.cuda_architectures = defaultCudaArchitectures();
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.cc_major = cc / 10;
    card.cc_minor = cc % 10;
    spec.cards.push_back(card);
    machine = std::make_unique<SimMachine>(spec);
    rt = &machine->runtime(Vendor::NVIDIA);
    rt->setDevice(0);
    inner = std::move(createCudaGemmBackend(*rt)).value();
    backend = std::make_unique<ScriptedGemmBackend>(*inner, *rt);
    seed.seed = 0x5eed;
    config.gemm_n = kN;
    config.on_phase = [this](const std::string& name, PhaseOutcome level, const std::string& text) {
      lines.emplace(name, Line{level, text});  // the first line of a name: the walk's, before an exact check's
    };
    config.on_stress_label = [this](const std::string& name) { labels.push_back(name); };
    result.gpu_index = 0;
  }

  Result<Unit> sweep(InjectSpec injector = {}) {
    return runPrecisionSweep(config, *backend, *rt, result, outcome, injector, seed, &plans, "Simulated NVIDIA GPU");
  }
  std::optional<double> metric(uint8_t stem, const char* p) const { return findMetricValue(result, metricKey(stem, p)); }
  std::optional<double> metric(uint16_t id) const { return findMetricValue(result, metricName(id)); }
  bool hasEvidence(const std::string& text) const { return result.evidence.find(text) != std::string::npos; }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  std::unique_ptr<IBlasBackend> inner;
  std::unique_ptr<ScriptedGemmBackend> backend;
  Fp16HotPlans plans;
  TestConfig config;
  ExactSeed seed;
  GpuModuleResult result;
  GemmSweepOutcome outcome;
  std::map<std::string, Line> lines;
  std::vector<std::string> labels;
};

namespace stem = metric_stem;

// sm_75 has no passport row of the exact FP16 kernel, so its FP16 is measured like FP32; it offers
// neither TF32, BF16 nor FP8.
TEST(PrecisionSweep, AHealthyCardMeetsEveryEnvelopeAndRunsTheExactChecksAfterTheWalk) {
  Card c(75);
  ASSERT_TRUE(c.sweep().ok()) << c.sweep().error().context;
  EXPECT_TRUE(c.outcome.ran_any);
  EXPECT_FALSE(c.outcome.any_outside || c.outcome.outside_pending || c.outcome.outside_confirmed ||
               c.outcome.all_no_output);
  EXPECT_EQ(c.labels, (std::vector<std::string>{"fp32", "fp16", "int8", "int4", "fp64", "fp32", "fp32 exact",
                                                "fp16 exact"}));
  EXPECT_EQ(c.lines["fp32"].level, 0);
  EXPECT_EQ(c.lines["fp32"].text.rfind("rel_err ", 0), 0u);
  EXPECT_NE(c.lines["fp32"].text.find(" <= tol 1e-04"), std::string::npos) << c.lines["fp32"].text;
  EXPECT_NE(c.lines["fp16"].text.find(" <= tol 5e-03"), std::string::npos) << c.lines["fp16"].text;
  EXPECT_EQ(c.metric(stem::gemm_tolerance_ratio_, "fp32"), 1e-4);
  EXPECT_EQ(c.metric(stem::gemm_tolerance_ratio_, "fp16"), 0.005);
  EXPECT_LT(*c.metric(stem::gemm_relative_error_ratio_peak_, "fp32"), 1e-6);
  EXPECT_EQ(c.metric(metric::gemm_exact_uncovered_flag), 1.0);
  EXPECT_EQ(c.result.evidence.rfind(notCoveredNote(75), 0), 0u) << c.result.evidence;
  // E1-E3 twice and four E4 inputs; FP32 adds E5 twice.
  for (const auto& [format, calls] : std::map<std::string, double>{{"int8", 10}, {"int4", 10}, {"fp64", 10}, {"fp32", 12}})
    EXPECT_EQ(c.metric(stem::gemm_exact_compared_words_count_, format.c_str()), calls * kN * kN) << format;
  EXPECT_EQ(c.lines["fp32 exact"], (Line{4, "0 word(s) differ"}));
  EXPECT_EQ(c.lines["fp16 exact"], (Line{4, "0 word(s) differ"}));
  EXPECT_EQ(c.metric(stem::gemm_exact_mismatches_uncertified_count_, "fp16"), 0.0);
  EXPECT_FALSE(c.metric(metric::accuracy_chain_layers_count).has_value());
}

// What each kind of broken product does to the flags and lists the card's status rests on. The
// exact formats are left out unless a row asks for them, so only the walk speaks.
TEST(PrecisionSweep, BrokenProductsSetTheFlagsAndListsOfTheStatus) {
  using P = GemmPrecision;
  using S = ScriptedProduct;
  struct Flags {
    bool any_outside, pending, confirmed, all_no_output;
  };
  struct Case {
    const char* what;
    std::map<GemmPrecision, ScriptedProduct> script;
    bool exact_formats;
    Flags flags;
    std::vector<std::string> no_output, no_output_uncertified;
    std::string line_of;
    Line line;
  };
  const Case cases[] = {
      {"fp32 wrote nothing", {{P::fp32, S::unwritten}}, false, {false, false, false, false}, {"fp32"}, {"fp32 exact"},
       "fp32",
       {3, "wrote no output (the matmul returned success) -- not measured"}},
      {"fp8e5m2 wrote nothing", {{P::fp8e5m2, S::unwritten}}, false, {false, false, false, false}, {}, {"fp8e5m2"},
       "fp8e5m2",
       {3, "wrote no output (the matmul returned success) -- not measured; a measurement, the verdict does not rest "
           "on it"}},
      {"fp32 unlike its reference, fp16 then tracks its own", {{P::fp32, S::scrambled}}, false,
       {true, true, true, false}, {}, {}, "fp32", {3, "no valid output (rel_err 2.02e+00) -- not measured"}},
      {"fp32 and fp16 unlike their references", {{P::fp32, S::scrambled}, {P::fp16, S::scrambled}}, false,
       {true, true, false, true}, {}, {}, "fp16", {3, "no valid output (rel_err 2.02e+00) -- not measured"}},
      {"the same with INT8 answers compared", {{P::fp32, S::scrambled}, {P::fp16, S::scrambled}}, true,
       {true, true, false, false}, {}, {}, "int8", {0, ""}},
      {"fp32 with one infinity", {{P::fp32, S::one_infinity}}, false, {true, false, true, false}, {}, {}, "fp32",
       {2, "rel_err inf > tol 1e-04"}},
      {"fp32 all zeros", {{P::fp32, S::zeros}, {P::fp16, S::zeros}}, false, {true, true, false, true}, {}, {}, "fp32",
       {3, "no valid output (rel_err 1.00e+00) -- not measured"}},
      {"fp32 refused", {{P::fp32, S::refused}}, false, {false, false, false, false}, {}, {}, "fp32", {5, ""}},
  };
  for (const Case& k : cases) {
    Card c(75);
    c.backend->products = k.script;
    c.backend->exact_formats = k.exact_formats;
    ASSERT_TRUE(c.sweep().ok()) << k.what;
    EXPECT_EQ(c.outcome.any_outside, k.flags.any_outside) << k.what;
    EXPECT_EQ(c.outcome.outside_pending, k.flags.pending) << k.what;
    EXPECT_EQ(c.outcome.outside_confirmed, k.flags.confirmed) << k.what;
    EXPECT_EQ(c.outcome.all_no_output, k.flags.all_no_output) << k.what;
    EXPECT_EQ(c.outcome.lists.no_output, k.no_output) << k.what;
    EXPECT_EQ(c.outcome.lists.no_output_uncertified, k.no_output_uncertified) << k.what;
    if (k.line_of == "int8")
      EXPECT_EQ(c.lines["int8"].level, 0) << k.what;
    else
      EXPECT_EQ(c.lines[k.line_of], k.line) << k.what;
  }
}

TEST(PrecisionSweep, SilentPrecisionsKeepOnlyTheMetricsTheirCertificationCalls) {
  Card c(75);
  c.backend->products = {{GemmPrecision::fp32, ScriptedProduct::unwritten},
                         {GemmPrecision::fp8e5m2, ScriptedProduct::unwritten}};
  c.backend->exact_formats = false;
  ASSERT_TRUE(c.sweep().ok());
  EXPECT_EQ(c.metric(stem::gemm_tolerance_ratio_, "fp32"), 1e-4);
  EXPECT_FALSE(c.metric(stem::gemm_relative_error_ratio_peak_, "fp32").has_value());
  for (const auto& [name, value] : c.result.metrics) EXPECT_EQ(name.find("fp8e5m2"), std::string::npos) << name;
}

TEST(PrecisionSweep, UncertifiedPrecisionsAreMeasurementsAndABlindFailureIsANote) {
  Card c(75);
  c.backend->products = {{GemmPrecision::fp16, ScriptedProduct::blind_failure}};
  c.backend->blind = {GemmPrecision::fp16};
  c.backend->exact_formats = false;
  ASSERT_TRUE(c.sweep().ok());
  EXPECT_EQ(c.lines["fp16"], (Line{3, "the blind kernel failed -- not measured; no verdict rests on it"}));
  EXPECT_TRUE(c.hasEvidence("the blind kernel of fp16 (known-answer test missed) failed: an observation of this "
                            "tool's kernel as much as of the card, no verdict rests on it"))
      << c.result.evidence;
  EXPECT_EQ(c.lines["fp32"].level, 0);

  Card blind(75);
  blind.backend->blind = {GemmPrecision::fp32};
  blind.backend->exact_formats = false;
  ASSERT_TRUE(blind.sweep().ok());
  EXPECT_EQ(blind.lines["fp32"].level, 4);
  EXPECT_EQ(blind.lines["fp32"].text.rfind("rel_err ", 0), 0u);
  EXPECT_EQ(blind.metric(stem::gemm_measured_flag_, "fp32"), 1.0);
  EXPECT_TRUE(blind.metric(stem::gemm_relative_error_uncertified_ratio_mean_, "fp32").has_value());
  EXPECT_FALSE(blind.metric(stem::gemm_tolerance_ratio_, "fp32").has_value());
  EXPECT_TRUE(blind.hasEvidence("fp32 (its kernel is blind) ran as MEASUREMENT (rel_err recorded), not certified"))
      << blind.result.evidence;
}

TEST(PrecisionSweep, AWalkThatStopsReturnsItsErrorAndRunsNoExactCheck) {
  Card c(75);
  c.backend->products = {{GemmPrecision::fp16, ScriptedProduct::runtime_failure}};
  const Result<Unit> r = c.sweep();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(r.error().context, c.backend->failure_text);
  EXPECT_EQ(c.lines["fp32"].level, 0);
  EXPECT_EQ(c.lines.count("int8"), 0u);
}

TEST(PrecisionSweep, NothingSupportedIsAnUnsupportedError) {
  Card c(75);
  c.backend->only_listed = true;
  c.backend->exact_formats = false;
  const Result<Unit> r = c.sweep();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::unsupported);
  EXPECT_EQ(r.error().context, "no supported precision on this backend");
  EXPECT_TRUE(c.lines.empty());
}

TEST(PrecisionSweep, TheInjectorCorruptsOneElementUnderTheBannerOrWarnsWhenPastTheProduct) {
  Card armed(75);
  armed.backend->exact_formats = false;
  ASSERT_TRUE(armed.sweep(InjectSpec{0, 0x1}).ok());
  EXPECT_EQ(armed.result.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: output element 0 "
                                        "of the product was corrupted on the GPU before the readback (XK_GEMM_INJECT; "
                                        "a float output moved by half the reference's largest magnitude, an exact "
                                        "check's 32-bit word XOR'd with 0x1); ",
                                        0),
            0u)
      << armed.result.evidence;
  EXPECT_EQ(armed.metric(metric::gemm_injected_flag), 1.0);
  EXPECT_EQ(armed.lines["fp32"].level, 2);
  EXPECT_TRUE(armed.outcome.outside_confirmed);

  Card past(75);
  past.backend->exact_formats = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(past.sweep(InjectSpec{kN * kN, 0x1}).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "XK_GEMM_INJECT names element 4096, past the 4096 elements of the backend's products on GPU 0 -- none of "
            "them was corrupted, so their clean result below proves nothing about the detector.\n");
  EXPECT_FALSE(past.metric(metric::gemm_injected_flag).has_value());
  EXPECT_FALSE(past.outcome.any_outside);
}

TEST(PrecisionSweep, AnInt4RefusalIsANoteAndAFlag) {
  Card c(75);
  c.backend->int4_note = "INT4 is not offered on this card";
  ASSERT_TRUE(c.sweep().ok());
  EXPECT_EQ(c.metric(metric::gemm_int4_refused_flag), 1.0);
  EXPECT_TRUE(c.hasEvidence("; INT4 is not offered on this card"));
  EXPECT_EQ(c.lines["int4"], (Line{3, "INT4 is not offered on this card"}));
}

}  // namespace
}  // namespace xk::precision_sweep_test
