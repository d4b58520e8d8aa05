#include "modules/compute/fp16_exact_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/gemm_inject.h"
#include "core/build_facts.h"
#include "hal/sim/sim_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "tests/support/atomics_kernel.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::fp16_exact_check_test {
namespace {

constexpr int kN = 64;
constexpr uint64_t kCount = uint64_t(kN) * kN;

// C1 and C2 called twice, then one C4 input called twice (a plan list calls C4 inputs once; here
// the repeat shows Freivalds' probe on every C4 answer).
Fp16PlanSet smallSet(const char* model) {
  Fp16PlanSet set;
  set.model = findFp16Model(model);
  set.seed = 0x1234;
  // The last argument is the number of calls for the input. Three inputs of two calls each give
  // the 6 calls the tests expect, and with 64 x 64 words a call, 6 * 4096 = 24576 compared words.
  EXPECT_TRUE(buildInputPlan(set, kN, 1, 0, 2).ok());
  EXPECT_TRUE(buildInputPlan(set, kN, 2, 0, 2).ok());
  EXPECT_TRUE(buildInputPlan(set, kN, 4, 0, 2).ok());
  return set;
}

// A card whose program carries the images a default build carries.
struct Card : test::SimNvidiaCard {
  explicit Card(int cc, std::vector<SimFault> faults = {})
      : SimNvidiaCard(cc, std::move(faults), defaultCudaArchitectures()) {}
};

// The fault is tied to one kernel by name, so other kernels on the same card stay healthy; the
// wgmma test relies on this for its clean pass 0.
SimFault kernelFault(SimFaultKind kind, const char* kernel) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  return f;
}

// The index counts words row by row through the product: 65 in a 64-wide product is row 1, column
// 1, since 1 * 64 + 1 = 65.
ExactInject elementInjector(int64_t index, bool always) {
  ExactInject inject;
  inject.index = index;
  inject.always = always;
  inject.env_name = kFp16InjectVariable;
  return inject;
}

TEST(Fp16ExactCheck, AHealthyCardWritesEveryWordTheModelPredicts) {
  Card card(86);
  const Fp16PlanSet set = smallSet("ampere_ada");
  Fp16ExactTally tally;
  bool injected = false;
  ASSERT_TRUE(runFp16PlanSet(*card.rt, 0, set, ExactInject{}, &injected, tally, nullptr, nullptr, true).ok());
  EXPECT_EQ(tally.calls, 6);
  EXPECT_EQ(tally.compared_words, 6 * kCount);
  EXPECT_EQ(tally.distinct_inputs, 3u);
  EXPECT_EQ(tally.wrong_words, 0u);
  EXPECT_EQ(tally.unwritten_words, 0u);
  EXPECT_EQ(tally.repeat_differs, 0u);
  // Only the C4 input is probed, once for each of its two calls.
  EXPECT_EQ(tally.freivalds_checks, 2);
  EXPECT_EQ(tally.freivalds_rejects, 0);
  EXPECT_EQ(tally.silent_calls, 0);
  EXPECT_TRUE(tally.first_wrong_word.empty());
  EXPECT_FALSE(tally.ladder.recomputed_ran);
  EXPECT_FALSE(injected);
  EXPECT_TRUE(card.machine->leakReport().empty());
}

TEST(Fp16ExactCheck, ASilentKernelCountsUnwrittenWordsOnly) {
  Card card(86, {kernelFault(SimFaultKind::no_exec, "fp16ExactMma")});
  const Fp16PlanSet set = smallSet("ampere_ada");
  Fp16ExactTally tally;
  bool injected = false;
  // The injector is armed at word 0 although nothing gets written, which lets the final check show
  // that it leaves a word at the fill alone.
  ASSERT_TRUE(runFp16PlanSet(*card.rt, 0, set, elementInjector(0, false), &injected, tally, nullptr, nullptr, true).ok());
  EXPECT_EQ(tally.calls, 6);
  EXPECT_EQ(tally.silent_calls, 6);
  EXPECT_EQ(tally.unwritten_words, 6 * kCount);
  EXPECT_EQ(tally.wrong_words, 0u);
  EXPECT_EQ(tally.repeat_differs, 0u);
  // The C4 input was still called twice, but a silent answer gives Freivalds' probe nothing to
  // test.
  EXPECT_EQ(tally.freivalds_checks, 0);
  EXPECT_EQ(tally.distinct_inputs, 0u);
  EXPECT_FALSE(injected) << "an unwritten word is never corrupted";
}

// The injector corrupts the C1 input's last call by default; with ":always" every C1 call and the
// ladder's repeats in both contexts, which then reproduce the finding.
TEST(Fp16ExactCheck, TheInjectorCorruptsTheLastC1CallOrEveryOne) {
  struct Case {
    bool always;
    uint64_t wrong;
    int finding_call;
    int same, fresh_same;
  };
  // Without always, only call 2 is corrupted: one wrong word, and it differs from call 1. With
  // always, calls 1 and 2 carry the same corruption: two wrong words, no difference between
  // repeats, and the finding moves to call 1.
  for (const Case& c : {Case{false, 1, 2, 0, 0}, Case{true, 2, 1, 5, 5}}) {
    Card card(86);
    const Fp16PlanSet set = smallSet("ampere_ada");
    Fp16ExactTally tally;
    bool injected = false;
    ASSERT_TRUE(
        runFp16PlanSet(*card.rt, 0, set, elementInjector(65, c.always), &injected, tally, nullptr, nullptr, true).ok());
    EXPECT_TRUE(injected);
    EXPECT_EQ(tally.wrong_words, c.wrong);
    EXPECT_EQ(tally.repeat_differs, c.always ? 0u : 1u);
    const std::string call = std::to_string(c.finding_call);
    // rfind with position 0 matches only at the start of the text, so the card's own bits after
    // "0x" are left open.
    EXPECT_EQ(tally.first_wrong_word.rfind("family C1 input 0, call " + call + ", row 1, column 1: card 0x", 0), 0u)
        << tally.first_wrong_word;
    EXPECT_EQ(tally.ladder.finding, "family C1 input 0, call " + call);
    EXPECT_EQ(tally.ladder.examined, 1u);
    EXPECT_TRUE(tally.ladder.ran);
    EXPECT_EQ(tally.ladder.repeats, 5);
    EXPECT_EQ(tally.ladder.same_words, c.same);
    EXPECT_EQ(tally.ladder.fresh_same_words, c.fresh_same);
    // The ladder's repeats are not added to the tally's calls.
    EXPECT_EQ(tally.calls, 6);
  }
}

TEST(Fp16ExactCheck, AWrongWordOfTheWgmmaPassIsNamedAfterIt) {
  Card card(90, {[] {
    SimFault f = kernelFault(SimFaultKind::wrong_word, "fp16ExactWgmma");
    // Word 130 is 2 * 64 + 2, hence row 2, column 2 in the expected text.
    f.word = 130;
    return f;
  }()});
  const Fp16PlanSet set = smallSet("hopper_blackwell");
  Fp16ExactTally tally;
  bool injected = false;
  ASSERT_TRUE(runFp16PlanSet(*card.rt, 0, set, ExactInject{}, &injected, tally, nullptr, nullptr, false).ok());
  EXPECT_EQ(tally.wrong_words, 0u) << "pass 0 runs the mma kernel";
  // Both passes add to the same tally, so the zero check has to sit between them. The fault then
  // hits one word in each of pass 1's six calls.
  ASSERT_TRUE(runFp16PlanSet(*card.rt, 1, set, ExactInject{}, &injected, tally, nullptr, nullptr, false).ok());
  EXPECT_EQ(tally.wrong_words, 6u);
  EXPECT_EQ(tally.first_wrong_word.rfind("wgmma.m64n8k16, family C1 input 0, call 1, row 2, column 2: card 0x", 0), 0u)
      << tally.first_wrong_word;
  EXPECT_EQ(tally.ladder.finding, "") << "without the ladder nothing is kept";
  // The host's recomputation of the wrong words runs even with the ladder turned off.
  EXPECT_TRUE(tally.ladder.recomputed_ran);
  EXPECT_FALSE(tally.ladder.ran);
  EXPECT_EQ(tally.freivalds_rejects, 2) << "Freivalds' probe rejects the C4 answers with a wrong word";
}

TEST(Fp16ExactCheck, AStopRequestBeforeTheRunMakesNoCall) {
  Card card(86);
  const Fp16PlanSet set = smallSet("ampere_ada");
  Fp16ExactTally tally;
  bool injected = false;
  std::atomic<uint8_t> stop{1};
  // A stop is not an error: the run returns ok with an empty tally.
  ASSERT_TRUE(runFp16PlanSet(*card.rt, 0, set, ExactInject{}, &injected, tally, nullptr, &stop, true).ok());
  EXPECT_EQ(tally.calls, 0);
  EXPECT_EQ(tally.compared_words, 0u);
}

// A cudaFree waits for all of the card's work. The inputs of a set share the memory the first one
// made, so a launch queued beside the check (a heater's refill, on a card the soak heats) is still
// running when every input has been multiplied and compared: the check waited for none of it.
TEST(Fp16ExactCheck, ItsInputsRunBesideALongLaunchWithoutWaitingForIt) {
  SimFault slow = kernelFault(SimFaultKind::slow_kernel, "atomicsKernel");
  slow.factor = 3e8;  // about 900 s of the machine's time
  SimMachineSpec spec = test::oneNvidiaCard(86, {slow}, defaultCudaArchitectures());
  spec.clock_scale = 1000;  // so that the test waits under a second for it at its end
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  ASSERT_EQ(rt.setDevice(0), 0);
  const Fp16PlanSet set = smallSet("ampere_ada");
  Fp16ExactTally tally;
  bool injected = false;
  GpuStream beside = nullptr, own = nullptr;
  ASSERT_EQ(rt.streamCreateWithFlags(&beside, kStreamNonBlocking), 0);
  ASSERT_EQ(rt.streamCreateWithFlags(&own, kStreamNonBlocking), 0);
  {
    DeviceBuffer<test::AtomicsOut> out(rt);
    ASSERT_EQ(out.allocate(1), 0);
    Fp16InputBuffers buffers(rt);
    ASSERT_EQ(rt.launch(test::kAtomicsKernel, LaunchShape{{1, 1, 1}, {32, 1, 1}, 0, beside}, test::AtomicsArgs{out.get()}),
              0);
    for (const Fp16InputPlan& in : set.inputs)
      ASSERT_TRUE(runFp16Input(rt, 0, *set.model, in, ExactInject{}, &injected, tally, own, nullptr, false, buffers).ok());
    EXPECT_EQ(tally.calls, 6);
    EXPECT_EQ(tally.wrong_words, 0u);
    EXPECT_EQ(rt.streamQuery(beside), gpu_status::kNotReady) << "an input waited for the launch beside the check";
  }
  EXPECT_EQ(rt.streamQuery(beside), 0) << "the memory's free waited for it";
  rt.streamDestroy(own);
  rt.streamDestroy(beside);
  EXPECT_TRUE(machine.leakReport().empty());
}

TEST(CheckPlantedDifference, TheComparisonsSeeAPlantedWord) {
  const std::vector<uint32_t> predicted = {1, 2, 3, 4};
  EXPECT_TRUE(checkPlantedDifference({1, 2, 3, 4}, predicted, nullptr).ok());
  // Only word 2 is right here, and one right word is enough to plant a difference in.
  EXPECT_TRUE(checkPlantedDifference({9, kUnwrittenWord32, 3, 9}, predicted, nullptr).ok());
  EXPECT_TRUE(checkPlantedDifference({5, 6, 7, 8}, predicted, nullptr).ok()) << "nothing right to plant in";
}

}  // namespace
}  // namespace xk::fp16_exact_check_test
