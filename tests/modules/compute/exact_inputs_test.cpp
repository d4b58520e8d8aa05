#include "modules/compute/exact_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/build_facts.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "tests/support/scripted_gemm_backend.h"

namespace xk::exact_inputs_test {
namespace {

constexpr int kN = 64;

struct Line {
  PhaseOutcome level = -1;
  std::string text;
  bool operator==(const Line&) const = default;
};
void PrintTo(const Line& line, std::ostream* os) { *os << line.level << " \"" << line.text << "\""; }

// One simulated card behind a scripted backend, with the product buffers the sweep would hand over.
struct Card {
  explicit Card(int cc) : m_cc(cc), a(rt()), b(rt()), c(rt()) {}

  GpuRuntime& rt() {
    if (!machine) {
      SimMachineSpec spec;
      spec.cuda_architectures = defaultCudaArchitectures();
      SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
      card.cc_major = m_cc / 10;
      card.cc_minor = m_cc % 10;
      spec.cards.push_back(card);
      machine = std::make_unique<SimMachine>(spec);
      machine->runtime(Vendor::NVIDIA).setDevice(0);
    }
    return machine->runtime(Vendor::NVIDIA);
  }

  Result<Unit> run(InjectSpec inject = {}, ExactAnswers* shared = nullptr) {
    inner = std::move(createCudaGemmBackend(rt())).value();
    backend = std::make_unique<ScriptedGemmBackend>(*inner, rt());
    backend->products = script;
    backend->blind = blind;
    config.on_phase = [this](const std::string& name, PhaseOutcome level, const std::string& text) {
      lines[name] = Line{level, text};
    };
    const uint64_t count = uint64_t(kN) * kN;
    EXPECT_EQ(a.allocate(count) | b.allocate(count) | c.allocate(count), 0);
    c_gpu.assign(count, 0.0f);
    injector = inject;
    ExactInputsContext ctx{config, *backend, rt(), result, lists, injector, mark, kN, a, b, c, c_gpu, shared};
    return runExactInputs(ctx);
  }
  std::optional<double> mismatches(const char* p) const {
    return findMetricValue(result, metricKey(metric_stem::gemm_exact_mismatches_uncertified_count_, p));
  }

  int m_cc = 86;
  std::unique_ptr<SimMachine> machine;
  DeviceBuffer<float> a, b, c;
  std::vector<float> c_gpu;
  std::unique_ptr<IBlasBackend> inner;
  std::unique_ptr<ScriptedGemmBackend> backend;
  std::map<GemmPrecision, ScriptedProduct> script;
  std::set<GemmPrecision> blind;
  TestConfig config;
  GpuModuleResult result;
  GemmOutcomeLists lists;
  InjectSpec injector;
  int marked = 0;
  SelfTestHook mark = [this] { ++marked; };
  std::map<std::string, Line> lines;
};

TEST(ExactInputs, RunOnlyWhileEveryPartialSumStaysBelowTwoToThe24) {
  const std::map<int, bool> cases = {{-1, false}, {0, false}, {1, true}, {1024, true}, {16383, true}, {16384, false}};
  for (const auto& [n, fits] : cases) EXPECT_EQ(exactInputsFit(n), fits) << n;
}

TEST(ExactInputs, OperandsAreSmallIntegersOfThreeScalesAndBothSigns) {
  std::vector<float> ea, eb;
  exactInputOperands(kN, ea, eb);
  ASSERT_EQ(ea.size(), size_t(kN) * kN);
  ASSERT_EQ(eb.size(), ea.size());
  std::set<float> seen;
  for (const std::vector<float>* m : {&ea, &eb})
    for (float v : *m) {
      const float a = std::fabs(v);
      const bool allowed = (a >= 1 && a <= 8) || (a <= 16 && std::fmod(a, 2) == 0) || (a <= 32 && std::fmod(a, 4) == 0);
      EXPECT_TRUE(allowed && a == std::floor(a)) << v;
      seen.insert(v);
    }
  for (float v : {1.0f, -1.0f, 8.0f, -16.0f, 32.0f, -32.0f}) EXPECT_TRUE(seen.count(v)) << v;
  std::vector<float> again_a, again_b;
  exactInputOperands(kN, again_a, again_b);
  EXPECT_EQ(again_a, ea);
  EXPECT_EQ(again_b, eb);
}

TEST(ExactInputs, AHealthyCardGetsEveryWordRightInEachFormat) {
  Card card(86);
  std::vector<std::string> labels;
  card.config.on_stress_label = [&labels](const std::string& name) { labels.push_back(name); };
  ASSERT_TRUE(card.run().ok());
  EXPECT_EQ(labels, (std::vector<std::string>{"fp32 exact", "tf32 exact", "fp16 exact", "bf16 exact"}));
  for (const char* p : {"fp32", "tf32", "fp16", "bf16"}) {
    EXPECT_EQ(card.mismatches(p), 0.0) << p;
    EXPECT_EQ(card.lines[std::string(p) + " exact"], (Line{4, "0 word(s) differ"})) << p;
  }
  EXPECT_TRUE(card.lists.no_output_uncertified.empty());
  EXPECT_EQ(card.result.evidence, "");
  EXPECT_EQ(card.marked, 0);
}

TEST(ExactInputs, BrokenProductsAreNotesListsAndLinesNeverVerdicts) {
  using P = GemmPrecision;
  using S = ScriptedProduct;
  Card card(86);
  card.script = {{P::fp32, S::scrambled}, {P::tf32, S::blind_failure}, {P::fp16, S::unwritten}, {P::bf16, S::refused}};
  card.blind = {P::tf32};
  ASSERT_TRUE(card.run().ok());
  EXPECT_EQ(card.lists.no_output_uncertified, std::vector<std::string>{"fp16 exact"});
  EXPECT_EQ(card.lines["fp16 exact"], (Line{3, "wrote no output (the matmul returned success) -- not measured"}));
  EXPECT_EQ(card.lines["fp32 exact"], (Line{3, "no valid output -- not measured"}));
  EXPECT_EQ(card.lines["tf32 exact"], (Line{3, "the blind kernel failed -- not measured; no verdict rests on it"}));
  EXPECT_EQ(card.lines["bf16 exact"], (Line{5, ""}));
  EXPECT_EQ(card.result.evidence,
            "the fp32 product of exact inputs came back with 4096 of 4096 words wrong: no valid output, no count "
            "published; the blind kernel of tf32 failed on the exact inputs (known-answer test missed): no verdict "
            "rests on it");
  for (const char* p : {"fp32", "tf32", "fp16", "bf16"}) EXPECT_FALSE(card.mismatches(p).has_value()) << p;
}

TEST(ExactInputs, ARuntimeFailureStopsTheSweepAndTheInjectorCountsOneWord) {
  Card failing(86);
  failing.script = {{GemmPrecision::tf32, ScriptedProduct::runtime_failure}};
  const Result<Unit> r = failing.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(failing.lines.count("fp16 exact"), 0u);

  Card injected(86);
  ASSERT_TRUE(injected.run(InjectSpec{5, 0x1}).ok());
  for (const char* p : {"fp32", "tf32", "fp16", "bf16"}) EXPECT_EQ(injected.mismatches(p), 1.0) << p;
  EXPECT_EQ(injected.marked, 4);
}

// The cards of a step share the operands and their reference: each card's words are counted
// against it on their own, and a word one card's injector corrupts is that card's alone.
TEST(ExactInputs, CardsSharingTheOperandsAndReferenceAreEachCountedOnTheirOwn) {
  ExactAnswers shared(3);
  Card first(86), injected(86), last(86);
  ASSERT_TRUE(first.run({}, &shared).ok());
  ASSERT_TRUE(injected.run(InjectSpec{5, 0x1}, &shared).ok());
  ASSERT_TRUE(last.run({}, &shared).ok());
  for (const char* p : {"fp32", "tf32", "fp16", "bf16"}) {
    EXPECT_EQ(first.mismatches(p), 0.0) << p;
    EXPECT_EQ(injected.mismatches(p), 1.0) << p;
    EXPECT_EQ(last.mismatches(p), 0.0) << p;
  }
  EXPECT_EQ(injected.marked, 4);
}

TEST(AccuracyChain, InputsAreStandardNormalAndTheHostChainKeepsItsScale) {
  std::vector<float> x, w;
  accuracyChainInputs(x, w);
  ASSERT_EQ(x.size(), 512u * 512u);
  double sum = 0, squares = 0;
  for (const std::vector<float>* m : {&x, &w})
    for (float v : *m) {
      sum += v;
      squares += double(v) * v;
    }
  const double count = 2.0 * x.size();
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(squares / count, 1.0, 0.01);
  // Each layer multiplies by 512 unit-variance weights and divides by sqrt(512): the variance stays 1.
  double chain_squares = 0;
  for (float v : hostAccuracyChain()) chain_squares += double(v) * v;
  EXPECT_NEAR(chain_squares / x.size(), 1.0, 0.2);
}

TEST(AccuracyChain, AnFp8CardRecordsItsDriftAndEveryFailureRecordsNothing) {
  Card fp8(89);
  fp8.rt();
  fp8.inner = std::move(createCudaGemmBackend(fp8.rt())).value();
  runAccuracyChain(*fp8.inner, fp8.rt(), fp8.result);
  EXPECT_EQ(findMetricValue(fp8.result, "accuracy_chain_layers_count"), 6.0);
  const std::optional<double> drift = findMetricValue(fp8.result, "accuracy_chain_relative_error_ratio_fp8e4m3");
  ASSERT_TRUE(drift.has_value());
  // E4M3 keeps 3 fraction bits: each layer's operands are off by up to 1/16, and six layers add up.
  EXPECT_GT(*drift, 0.0);
  EXPECT_LT(*drift, 0.25);

  struct Case {
    const char* what;
    int cc;
    std::optional<ScriptedProduct> product;
  };
  const Case cases[] = {
      {"no fp8e4m3 on sm_86", 86, std::nullopt},
      {"a layer that wrote nothing", 89, ScriptedProduct::unwritten},
      {"a failed layer", 89, ScriptedProduct::runtime_failure},
  };
  for (const Case& k : cases) {
    Card card(k.cc);
    card.rt();
    card.inner = std::move(createCudaGemmBackend(card.rt())).value();
    ScriptedGemmBackend backend(*card.inner, card.rt());
    if (k.product) backend.products = {{GemmPrecision::fp8e4m3, *k.product}};
    runAccuracyChain(backend, card.rt(), card.result);
    EXPECT_TRUE(card.result.metrics.empty()) << k.what;
    EXPECT_EQ(card.result.evidence, "") << k.what;
  }
}

}  // namespace
}  // namespace xk::exact_inputs_test
