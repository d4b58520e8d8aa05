#include "modules/compute/exact_fp16_step.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/build_facts.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/self_test_mark.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::exact_fp16_step_test {
namespace {

const Fp16PassportRow& rowOf(int arch) {
  for (const Fp16PassportRow& row : fp16KernelPassports())
    if (row.arch == arch) return row;
  ADD_FAILURE() << "no passport row for " << arch;
  return fp16KernelPassports().front();
}

// The plan set of the row's class as plansForClass builds it (calls 2, four C4 inputs), at a
// smaller size.
Fp16PlanSet planSetOf(const Fp16PassportRow& row, int n) {
  Fp16PlanSet set;
  set.model = findFp16Model(row.model_class);
  set.seed = 0xC0FFEE;
  const bool with_c6 = row.specials_seen && *row.specials_seen;
  for (const Fp16PlanEntry& e : fp16PlanList(with_c6, 2, 4))
    EXPECT_TRUE(buildInputPlan(set, n, e.family, static_cast<uint32_t>(e.input), e.calls).ok());
  return set;
}

struct Phase {
  std::string name;
  PhaseOutcome level = -1;
  std::string text;
};

// One card of a simulated machine and everything the branch is handed.
struct Step {
  Step(int cc, std::vector<SimFault> faults = {}, int sm_count = 16, SimDriverSpec driver = {}) : plans(1, 4, 0xC0FFEE) {
    // The images a default build carries.
    SimMachineSpec spec = test::oneNvidiaCard(cc, std::move(faults), defaultCudaArchitectures());
    spec.cards[0].sm_count = sm_count;
    spec.driver = driver;
    machine = std::make_unique<SimMachine>(spec);
    rt = &machine->runtime(Vendor::NVIDIA);
    rt->setDevice(0);
    config.on_phase = [this](const std::string& name, PhaseOutcome level, const std::string& text) {
      phase = Phase{name, level, text};
    };
    mark = [this] { markSelfTest(banner, describeExactInject(plans.fp16_inject), result.metrics, result); };
  }

  Result<Unit> run(const Fp16PlanSet* set, Fp16StepDecision decision) {
    Fp16StepContext ctx{config, *rt, plans, set, mark, result, outcome, stopped};
    Result<Unit> r = exactFp16Branch(ctx, decision, tally, &injected);
    if (r && !stopped && set && decision.row && !decision.refused)
      summarizeFp16Exact(*set, *decision.row, tally, result, &outcome.any_outside, &outcome.outside_confirmed,
                         outcome.lists, config.on_phase);
    return r;
  }

  double metric(uint16_t id) const {
    auto it = result.metrics.find(metricName(id));
    return it == result.metrics.end() ? -1.0 : it->second.v;
  }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  Fp16HotPlans plans;
  TestConfig config;
  SelfTestHook mark;
  std::string banner;
  GpuModuleResult result;
  GemmSweepOutcome outcome;
  std::optional<Error> stopped;
  Fp16ExactTally tally;
  bool injected = false;
  Phase phase;
};

constexpr int kN = 64;
constexpr double kWords = double(kN) * kN;

SimFault fault(SimFaultKind kind, const char* kernel, uint64_t word = 0) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  f.word = word;
  return f;
}

TEST(ExactFp16Step, AHealthySm86CardPassesWordForWord) {
  Step step(86);
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  EXPECT_EQ(step.result.evidence,
            "exact FP16 check: class ampere_ada, seed 0x0000000000c0ffee, n=64, families C1-C3 and C6 x 2 call(s), C4 x "
            "4 fresh input(s) with Freivalds' check mod 2^61-1; 12 call(s)");
  EXPECT_EQ(step.metric(metric::gemm_exact_elements_count), 12 * kWords);
  EXPECT_EQ(step.metric(metric::gemm_exact_inputs_count), 8);
  EXPECT_EQ(step.metric(metric::gemm_exact_class_sm_code), 86);
  EXPECT_EQ(step.metric(metric::gemm_exact_unwritten_count), 0);
  EXPECT_EQ(step.metric(metric::gemm_exact_mismatches_count), 0);
  EXPECT_EQ(step.metric(metric::gemm_exact_freivalds_checks_count), 4);
  EXPECT_EQ(step.metric(metric::gemm_exact_freivalds_rejects_count), 0);
  EXPECT_EQ(step.metric(metric::gemm_exact_unseen_flag), -1);
  EXPECT_EQ(step.phase.name, "fp16");
  EXPECT_EQ(step.phase.level, kPhasePass);
  EXPECT_EQ(step.phase.text.rfind("bit-exact  (0 of 49152 words differ, 12 answers to 8 inputs;", 0), 0u)
      << step.phase.text;
  EXPECT_TRUE(step.outcome.ran_any);
  EXPECT_FALSE(step.outcome.any_outside);
  EXPECT_TRUE(step.outcome.lists.no_output.empty());
}

// A card whose mma kernel writes one wrong word: the finding with its first wrong word and the
// ladder, which reproduces it in both contexts and finds the FP32 units right.
TEST(ExactFp16Step, AWrongWordIsALevelTwoFindingWithItsLadder) {
  Step step(86, {fault(SimFaultKind::wrong_word, "fp16ExactMma", 70)});
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  const std::string& e = step.result.evidence;
  EXPECT_NE(e.find("; 12 call(s); first wrong word: family C1 input 0, call 1, row 1, column 6: card 0x"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("; ladder on the first finding (family C1 input 0, call 1): shape "), std::string::npos) << e;
  EXPECT_NE(e.find("; repeated 5 time(s) in its context, 5 gave the same words, 5 in a fresh CUDA context, 5 gave them "
                   "-- reproduced; inputs read back from the card as sent: 0 of 8192 input halves read back unlike "
                   "those sent; the host's answer to 1 wrong word(s) holds recomputed word by word apart from the "
                   "emulation; stack ruled out: "),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("; L3b on the card's FP32 units: 1 wrong word(s) recomputed by FFMA, 0 outside"), std::string::npos)
      << e;
  EXPECT_EQ(step.metric(metric::gemm_exact_mismatches_count), 12);
  EXPECT_EQ(step.metric(metric::gemm_exact_ladder_reproduced_count), 5);
  EXPECT_EQ(step.metric(metric::gemm_exact_ladder_fresh_reproduced_count), 5);
  EXPECT_EQ(step.phase.level, kPhaseFail);
  EXPECT_EQ(step.phase.text, "NOT bit-exact  (12 of 49152 words differ)");
  EXPECT_TRUE(step.outcome.any_outside);
  EXPECT_TRUE(step.outcome.outside_confirmed);
}

// The tensor unit of SM 3 miscomputes (no injector): the finding, tied by the ladder's
// SM-recording step to SM 3 on a card of more than eight SMs; without the driver's entry points
// the fresh context leaves its note and the ladder goes on.
TEST(ExactFp16Step, ATensorUnitWrongOnSm3IsTiedToSm3) {
  SimFault sm3;
  sm3.kind = SimFaultKind::sm_miscompute;
  sm3.sm = 3;
  sm3.xor_mask = 0x2;
  Step step(86, {sm3}, 24, SimDriverSpec{false, true});
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  const std::string& e = step.result.evidence;
  EXPECT_GT(step.metric(metric::gemm_exact_mismatches_count), 0);
  EXPECT_EQ(step.metric(metric::gemm_exact_sm_code), 3);
  EXPECT_EQ(step.metric(metric::gemm_exact_ladder_fresh_repeats_count), 0);
  EXPECT_NE(e.find(", the fresh context: the driver gave no entry point to make a context -- "), std::string::npos) << e;
  EXPECT_NE(e.find("-- the FP32 units give the right dot product on the card's inputs: the tensor unit"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("every wrong word came from SM 3 and moved with the layout -- tied to that SM; its tile maps "
                   "reached 8 SM(s) of the card's 24"),
            std::string::npos)
      << e;
  EXPECT_EQ(step.phase.level, kPhaseFail);
}

TEST(ExactFp16Step, OnSm90TheWgmmaPassAddsItsSentence) {
  Step step(90);
  const Fp16PassportRow& row = rowOf(90);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, true, &row}).ok());
  EXPECT_NE(step.result.evidence.find("class hopper_blackwell"), std::string::npos);
  EXPECT_NE(step.result.evidence.find("; 24 call(s); the same plan also on Hopper's wgmma.m64n8k16 (the row's "
                                      "wgmma_sass_sha256): 0 of 49152 words differ"),
            std::string::npos)
      << step.result.evidence;
  EXPECT_EQ(step.metric(metric::gemm_exact_inputs_count), 8) << "each input counts once";
  EXPECT_EQ(step.metric(metric::gemm_exact_elements_count), 24 * kWords);
}

TEST(ExactFp16Step, ARefusedCheckRunsNothing) {
  Step step(86);
  const Fp16PassportRow& row = rowOf(86);
  ASSERT_TRUE(step.run(nullptr, {true, false, &row}).ok());
  EXPECT_EQ(step.tally.calls, 0);
  EXPECT_TRUE(step.result.evidence.empty());
  EXPECT_FALSE(step.outcome.ran_any);
}

TEST(ExactFp16Step, AKernelThatWritesNothingIsNotMeasured) {
  Step step(86, {fault(SimFaultKind::no_exec, "fp16ExactMma")});
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  EXPECT_EQ(step.metric(metric::gemm_exact_elements_count), 12 * kWords);
  EXPECT_EQ(step.metric(metric::gemm_exact_unwritten_count), 12 * kWords);
  EXPECT_EQ(step.metric(metric::gemm_exact_inputs_count), 0);
  EXPECT_EQ(step.metric(metric::gemm_exact_mismatches_count), -1);
  EXPECT_EQ(step.metric(metric::gemm_exact_freivalds_checks_count), -1);
  EXPECT_EQ(step.phase.level, kPhaseNotMeasured);
  EXPECT_EQ(step.phase.text, "wrote no output -- not measured");
  EXPECT_EQ(step.outcome.lists.no_output, std::vector<std::string>{kExactFp16NoOutputName});
}

// A row without evidence of caught corruptions or of the specials: the clean result certifies
// nothing, C6 is left out and says why; a seed given by the variable is named.
TEST(ExactFp16Step, ARowWithoutItsEvidenceSaysWhatItLeftOutAndCertifies) {
  Step step(86);
  Fp16PassportRow row = rowOf(86);
  row.injection_seen = "";
  row.specials_seen = "";
  Fp16PlanSet set = planSetOf(row, kN);
  set.seed_from_env = true;
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  EXPECT_EQ(step.result.evidence,
            "exact FP16 check: class ampere_ada, seed 0x0000000000c0ffee (given by XK_FP16_EXACT_SEED), n=64, families "
            "C1-C3 x 2 call(s), C4 x 4 fresh input(s) with Freivalds' check mod 2^61-1; 10 call(s); family C6 "
            "(subnormals, infinities, NaN) left out of the plan: no card of class sm_86 has been seen to give the "
            "model's words on it (passport specials_seen), so it is not checked rather than judged by a guess; no "
            "declared corruption of this build has yet been caught by this check on a card of class ampere_ada: its "
            "clean result certifies nothing");
  EXPECT_EQ(step.metric(metric::gemm_exact_unseen_flag), 1);
}

TEST(ExactFp16Step, TheInjectorMarksTheResultAsASelfTest) {
  Step step(86);
  step.plans.fp16_inject = makeExactInject("element:0", InjectSpec{}, 1024);
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  EXPECT_TRUE(step.injected);
  EXPECT_EQ(step.result.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u)
      << step.result.evidence;
  EXPECT_EQ(step.metric(metric::gemm_injected_flag), 1);
  EXPECT_EQ(step.metric(metric::gemm_exact_mismatches_count), 1);
  EXPECT_NE(step.result.evidence.find("first wrong word: family C1 input 0, call 2, row 0, column 0"), std::string::npos);
}

// A host answer that its recomputation does not confirm stops the check as a defect of this tool;
// the walk goes on and the stop is kept for the measurement.
TEST(ExactFp16Step, AHostAnswerThatDoesNotHoldStopsTheCheckNotTheWalk) {
  Step step(86);
  const Fp16PassportRow& row = rowOf(86);
  Fp16PlanSet set = planSetOf(row, kN);
  set.inputs[0].predicted[5] ^= 0x8u;
  ASSERT_TRUE(step.run(&set, {false, false, &row}).ok());
  ASSERT_TRUE(step.stopped.has_value());
  EXPECT_EQ(step.stopped->kind, FailureKind::inconclusive);
  EXPECT_NE(step.stopped->context.find("differs from the model recomputed word by word"), std::string::npos);
  EXPECT_EQ(step.tally.calls, 1);
  EXPECT_TRUE(step.outcome.lists.no_output.empty());
}

// A failed runtime call ends the walk with its error, and a finding made before it is still
// reported. The C1 input takes 14 asynchronous copies (two uploads, two answers, ten ladder
// repeats); the 15th, the upload of C2, fails.
TEST(ExactFp16Step, ARuntimeFailureAfterAFindingStopsTheWalkWithTheFindingReported) {
  SimFault fails;
  fails.kind = SimFaultKind::call_fails;
  fails.call = "memcpyasync";
  fails.status = 700;
  fails.nth = 15;
  Step step(86, {fault(SimFaultKind::wrong_word, "fp16ExactMma", 70), fails});
  const Fp16PassportRow& row = rowOf(86);
  const Fp16PlanSet set = planSetOf(row, kN);
  Result<Unit> r = step.run(&set, {false, false, &row});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(r.error().context.rfind("cudaMemcpyAsync(dA.get(), in.A.data(), count * sizeof(std::uint16_t), "
                                    "cudaMemcpyHostToDevice, stream): ",
                                    0),
            0u)
      << r.error().context;
  EXPECT_FALSE(step.stopped.has_value());
  EXPECT_NE(step.result.evidence.find("; 2 call(s); first wrong word: family C1 input 0, call 1, row 1, column 6"),
            std::string::npos)
      << step.result.evidence;
  EXPECT_NE(step.result.evidence.find("-- reproduced; "), std::string::npos);
  EXPECT_EQ(step.phase.level, kPhaseFail);
  EXPECT_TRUE(step.outcome.outside_confirmed);
}

// At full size, as the gemm step runs it: the plan set plansForClass builds for the sm_86 row.
TEST(SlowExactFp16Step, TheFullSizeCheckOnAnSm86Card) {
  Step step(86);
  const Fp16PassportRow& row = rowOf(86);
  Result<const Fp16PlanSet*> set = plansForClass(step.plans, row);
  ASSERT_TRUE(set.ok()) << set.error().context;
  ASSERT_TRUE(step.run(*set, {false, false, &row}).ok());
  EXPECT_NE(step.result.evidence.find(", n=1024, families C1-C3 and C6 x 2 call(s), C4 x 4 fresh input(s) with "
                                      "Freivalds' check mod 2^61-1; 12 call(s)"),
            std::string::npos)
      << step.result.evidence;
  EXPECT_EQ(step.metric(metric::gemm_exact_elements_count), 12582912);
  EXPECT_EQ(step.phase.level, kPhasePass);
}

}  // namespace
}  // namespace xk::exact_fp16_step_test
