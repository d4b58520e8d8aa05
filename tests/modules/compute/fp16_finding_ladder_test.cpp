/*
 * Checks the steps that follow a wrong FP16 answer: recomputing the wrong words on the host,
 * repeating the call on the card, and putting the result into words and metrics. groupStep is
 * first held to predictFp16Product, because the recomputation serves as a second opinion on that
 * predictor. An Fp16FindingLadder carries the state between the steps: recomputeFp16WrongWords and
 * runFp16Ladder fill it, describeFp16Ladder reads it. The text tests fill a ladder by hand, while
 * the last test drives the card steps on a simulated card with a planted fault.
 */
#include "modules/compute/fp16_finding_ladder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/build_facts.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/fp16_inputs.h"

namespace xk::fp16_finding_ladder_test {
namespace {

// Takes n as an argument, since the tests here use 32 and 128. The recomputation walks a row of A
// against a row of this transpose.
std::vector<uint16_t> transposed(const std::vector<uint16_t>& m, int n) {
  std::vector<uint16_t> t(m.size());
  for (size_t i = 0; i < size_t(n); ++i)
    for (size_t j = 0; j < size_t(n); ++j) t[j * n + i] = m[i * n + j];
  return t;
}

// The whole answer recomputed group by group through groupStep.
std::vector<uint32_t> groupSteps(const Fp16InstructionModel& model, const std::vector<uint16_t>& a,
                                 const std::vector<uint16_t>& bt, const std::vector<float>* c0, int n) {
  // group_bytes counts bytes and a half has two, so a 16-byte group holds g = 8 products and n =
  // 32 takes four steps per word. n must be a multiple of g, or the last step would read past the
  // end of the row.
  const size_t un = size_t(n), g = size_t(model.group_bytes / 2);
  std::vector<uint32_t> out(un * un);
  for (size_t i = 0; i < un; ++i)
    for (size_t j = 0; j < un; ++j) {
      // The accumulator is kept as raw bits from start to end, so the sign of a zero or a NaN's
      // payload in C0 reaches groupStep unchanged.
      uint32_t acc = c0 ? std::bit_cast<uint32_t>((*c0)[i * un + j]) : 0u;
      // Each step's result feeds the next, so the groups must be taken in ascending k0: rounding
      // between groups makes the sum depend on their order.
      for (size_t k0 = 0; k0 < un; k0 += g) acc = groupStep(model, &a[i * un + k0], &bt[j * un + k0], acc);
      out[i * un + j] = acc;
    }
  return out;
}

// groupStep is a second formulation of the predictor's group fold: on every family, the specials
// and a given accumulator full of subnormals included, both give every word alike, on both models,
// however the predictor's rows are split between threads.
TEST(GroupStep, AgreesWithThePredictorOnEveryFamilyAndBothModels) {
  constexpr int n = 32;
  for (const char* name : {"ampere_ada", "hopper_blackwell"}) {
    const Fp16InstructionModel& model = *findFp16Model(name);
    for (uint8_t family : {1, 2, 3, 4, 6}) {
      std::vector<uint16_t> a, b;
      // The predictor receives b and groupSteps its transpose, both from this one call, so a
      // disagreement points to the arithmetic and not to the inputs.
      generateInputs(0x5EED, family, n, 0, a, b);
      const std::vector<uint32_t> steps = groupSteps(model, a, transposed(b, n), nullptr, n);
      EXPECT_EQ(steps, predictFp16Product(model, kFp16Format, a, b, n, nullptr)) << name << " C" << int(family);
      // Three threads: ranges of rows that the predictor's blocks of four do not divide.
      EXPECT_EQ(steps, predictFp16Product(model, kFp16Format, a, b, n, nullptr, 3)) << name << " C" << int(family);
    }
    // C0 comes from its own generator, and here both formulations start from it instead of +0.
    std::vector<uint16_t> a, b;
    std::vector<float> c0;
    generateAccumInputs(0x5EED, n, 1, a, b, c0);
    EXPECT_EQ(groupSteps(model, a, transposed(b, n), &c0, n), predictFp16Product(model, kFp16Format, a, b, n, &c0))
        << name << " with an accumulator";
  }
}

TEST(GroupStep, ExactZerosArePositiveAndInfinityTimesZeroIsNan) {
  const Fp16InstructionModel& model = *findFp16Model("ampere_ada");
  // These are the FP16 encodings of 1.0, -1.0 and +infinity.
  const uint16_t one = 0x3C00, minus_one = 0xBC00, inf = 0x7C00;
  const uint16_t cancel_a[8] = {one, minus_one, 0, 0, 0, 0, 0, 0}, ones[8] = {one, one, one, one, one, one, one, one};
  // The accumulator passed in is -0 (0x80000000), and the result must still come out as +0, with
  // all bits clear.
  EXPECT_EQ(groupStep(model, cancel_a, ones, 0x80000000u), 0u);  // 1 - 1 + (-0) is +0
  const uint16_t inf_a[8] = {inf, 0, 0, 0, 0, 0, 0, 0}, zeros[8] = {};
  // Infinity times zero must give this exact NaN pattern, not just some NaN, because the answers
  // are compared as words. With ones in place of zeros the same infinity stays +infinity,
  // 0x7F800000.
  EXPECT_EQ(groupStep(model, inf_a, zeros, 0), 0x7FFFFFFFu);
  EXPECT_EQ(groupStep(model, inf_a, ones, 0), 0x7F800000u);
}

// Keeps B only in its transposed form, as the recomputation wants it. The predicted words were
// made from the untransposed B before it was dropped.
struct Product {
  std::vector<uint16_t> a, bt;
  std::vector<uint32_t> predicted;
};
Product productOf(int n, uint8_t family) {
  Product p;
  std::vector<uint16_t> b;
  generateInputs(7, family, n, 0, p.a, b);
  p.bt = transposed(b, n);
  p.predicted = predictFp16Product(*findFp16Model("ampere_ada"), kFp16Format, p.a, b, n, nullptr);
  return p;
}

TEST(RecomputeFp16WrongWords, RecomputesAtMost4096WrongWordsInIndexOrder) {
  constexpr int n = 128;
  const Product p = productOf(n, 1);
  std::vector<uint32_t> card = p.predicted;
  // Flips the lowest bit of all 128 * 128 = 16384 words, four times more than the 4096 that may be
  // examined.
  for (uint32_t& w : card) w ^= 1u;
  card[3] = kUnwrittenWord32;  // neither written nor wrong
  Fp16FindingLadder ladder;
  ASSERT_TRUE(recomputeFp16WrongWords(*findFp16Model("ampere_ada"), p.a, p.bt, {}, p.predicted, card, n, ladder).ok());
  EXPECT_TRUE(ladder.recomputed_ran);
  EXPECT_EQ(ladder.examined, 4096u);
  EXPECT_EQ(ladder.recompute_mismatches, 0u);
  // Word 3 holds the fill pattern and does not count as wrong, so 16383 remain. The count covers
  // the whole answer, not just the 4096 words examined.
  EXPECT_EQ(ladder.shape.wrong_words, uint64_t(n) * n - 1);
  EXPECT_EQ(ladder.finding_words, card);
  // The ladder keeps the address of the caller's prediction, not a copy, so the prediction has to
  // outlive the ladder.
  EXPECT_EQ(ladder.answer, &p.predicted);
}

TEST(RecomputeFp16WrongWords, AWrongHostAnswerIsADefectOfThisTool) {
  constexpr int n = 32;
  Product p = productOf(n, 2);
  // Must be copied before the next line changes the prediction: the card then holds the right
  // words, and the two differ at word 40 alone.
  const std::vector<uint32_t> card = p.predicted;
  p.predicted[40] ^= 0x10u;  // the host's answer, not the card, is wrong at word 40
  Fp16FindingLadder ladder;
  Result<Unit> r = recomputeFp16WrongWords(*findFp16Model("ampere_ada"), p.a, p.bt, {}, p.predicted, card, n, ladder);
  ASSERT_FALSE(r.ok());
  // The recomputation sides with the card here, so the error is inconclusive and must not be
  // counted against the card.
  EXPECT_EQ(r.error().kind, FailureKind::inconclusive);
  EXPECT_EQ(r.error().context,
            "exact FP16 check: the host's answer to 1 wrong word(s) differs from the model recomputed word by word -- a "
            "defect of this tool, nothing about the card");
  EXPECT_FALSE(fp16HostAnswerHolds(true, ladder));

  // A recomputation that ran but examined no word confirms nothing, so it is an error as well.
  Fp16FindingLadder none;
  none.recomputed_ran = true;
  EXPECT_NE(checkFp16HostAnswerHolds(none).error().context.find("recomputed none of the finding's wrong words"),
            std::string::npos);
  EXPECT_TRUE(checkFp16HostAnswerHolds(Fp16FindingLadder{}).ok());  // the recomputation never ran
  // The two functions differ on a ladder that was never recomputed: the check finds no error in
  // it, yet the host's answer does not count as holding either.
  EXPECT_FALSE(fp16HostAnswerHolds(true, Fp16FindingLadder{}));
}

// The reasons against ruling the stack out add up and are joined by semicolons, as the case with
// one card and version 0 shows; version 0 stands for a driver version that was not read.
TEST(DescribeStack, TheStackIsRuledOutOnlyWithConfirmingCardsAVersionAndNoKnownError) {
  // The second entry spans versions 1 to 99999 but belongs to architecture 89. The expected text
  // counts one known error for sm_86, so entries have to be filtered by architecture before they
  // are counted or matched.
  const std::vector<KnownDriverError> known = {{86, 55000, 56000, "wrong HMMA results", "bug 1234"},
                                               {89, 1, 99999, "another architecture", "bug 5"}};
  struct Case {
    int cards, version;
    std::vector<KnownDriverError> list;
    const char* text;
  };
  const Case cases[] = {
      {6, 58000, {}, "stack ruled out: the passport architecture's own machine code, its answer confirmed on 6 cards, "
                     "driver 58000 in none of the 0 known driver error(s) listed for sm_86"},
      {6, 58000, known, "stack ruled out: the passport architecture's own machine code, its answer confirmed on 6 cards, "
                        "driver 58000 in none of the 1 known driver error(s) listed for sm_86"},
      {1, 58000, {}, "stack not ruled out: the passport's answer stands on one card"},
      {1, 0, {}, "stack not ruled out: the passport's answer stands on one card; the driver's version was not read"},
      {6, 0, {}, "stack not ruled out: the driver's version was not read"},
      {6, 55500, known, "stack not ruled out: driver 55500 falls in a known driver error of sm_86 (drivers "
                        "55000-56000): wrong HMMA results (bug 1234)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeStack(86, c.cards, c.version, c.list), c.text);
}

// Returns -1 for a metric that was not published, which keeps a missing metric apart from one
// published as 0.
double metricOf(const GpuModuleResult& r, uint16_t id) {
  auto it = r.metrics.find(metricName(id));
  return it == r.metrics.end() ? -1.0 : it->second.v;
}

// Six cards are enough for the passport's answer to count as confirmed, so the descriptions below
// can reach "stack ruled out".
Fp16PassportRow row86() {
  Fp16PassportRow row;
  row.arch = 86;
  row.cards = 6;
  return row;
}

// A finished ladder as the card steps leave it: five repeats in each context, nothing wrong.
Fp16FindingLadder finishedLadder() {
  Fp16FindingLadder l;
  l.ran = true;
  l.finding = "family C1 input 0, call 2";
  l.shape.signature = 0x123;
  l.shape.text = "one element";
  l.repeats = l.fresh_repeats = 5;
  // 2 * 1024 * 1024 halves, which is A and B together at n = 1024.
  l.inputs_read_back = 2097152;
  l.examined = 1;
  // Any version but 0 counts as read, which the stack text needs in order to rule the stack out.
  l.driver_version = 13000;
  return l;
}

TEST(DescribeFp16Ladder, TheConclusionFollowsTheRepeats) {
  // Each case changes a finished ladder in one respect and names the piece of text that change
  // must bring about. The change is a plain function pointer, so the lambdas cannot capture
  // anything.
  struct Case {
    const char* what;
    void (*change)(Fp16FindingLadder&);
    const char* says;
  };
  const Case cases[] = {
      {"all right", [](Fp16FindingLadder&) {}, "-- not reproduced: a one-off, kept in the card's history; "},
      {"one repeat the same", [](Fp16FindingLadder& l) { l.same_words = 1; }, "-- reproduced; "},
      {"one wrong elsewhere", [](Fp16FindingLadder& l) { l.fresh_other_words = 1; },
       "-- not reproduced with the finding's words, but repeats came back wrong in other words or bits -- no one-off: "
       "the card's wrong answers change; "},
      {"no entry point",
       [](Fp16FindingLadder& l) {
         l.fresh_repeats = 0;
         l.fresh_note = "the driver gave no entry point to make a context";
       },
       "; repeated 5 time(s) in its context, 0 gave the same words, 0 in a fresh CUDA context, 0 gave them, the fresh "
       "context: the driver gave no entry point to make a context -- not reproduced in the repeats that ran -- the "
       "fresh context did not finish them, so nothing is concluded about a one-off; "},
      {"a repeat left a word unwritten", [](Fp16FindingLadder& l) { l.unwritten_calls = 1; },
       "-- not reproduced in the repeats that wrote their answer -- some left words at the fill, so nothing is "
       "concluded about a one-off; "},
      {"an input half read back otherwise", [](Fp16FindingLadder& l) { l.inputs_unlike_sent = 1; },
       "input corruption in the card's memory: 1 of 2097152 input halves read back unlike those sent -- the wrong "
       "words may come from the inputs, not the tensor unit; the host's answer to 1 wrong word(s) holds recomputed "
       "word by word apart from the emulation; stack ruled out: "},
  };
  for (const Case& c : cases) {
    Fp16FindingLadder ladder = finishedLadder();
    c.change(ladder);
    GpuModuleResult result;
    describeFp16Ladder(row86(), ladder, result);
    // rfind with position 0 matches only at the very start, so this is a prefix test; the text
    // after "repeated" varies with the case.
    EXPECT_EQ(result.evidence.rfind("; ladder on the first finding (family C1 input 0, call 2): shape one element, "
                                    "signature 0x0000000000123; repeated ",
                                    0),
              0u)
        << result.evidence;
    EXPECT_NE(result.evidence.find(c.says), std::string::npos) << c.what << ": " << result.evidence;
    EXPECT_EQ(metricOf(result, metric::gemm_exact_ladder_reproduced_count), ladder.same_words) << c.what;
    EXPECT_EQ(metricOf(result, metric::gemm_exact_ladder_fresh_repeats_count), ladder.fresh_repeats) << c.what;
    EXPECT_EQ(metricOf(result, metric::gemm_exact_input_halves_differ_count), double(ladder.inputs_unlike_sent));
    // Stays 1 in all the cases, even with corrupted inputs: ruling out the stack depends on the
    // passport row and the driver, not on how the repeats went.
    EXPECT_EQ(metricOf(result, metric::gemm_exact_stack_excluded_flag), 1.0) << c.what;
    // The text prints the signature with 13 hex digits, that is 52 bits, and a double holds an
    // integer of that size exactly.
    EXPECT_EQ(metricOf(result, metric::gemm_exact_finding_signature_code), double(0x123));
  }
}

TEST(DescribeFp16Ladder, AStoppedLadderConcludesNothingAndPublishesOnlyItsSignature) {
  // Starts from a ladder that would read as complete. Setting stopped must then override the rest,
  // so the two identical repeats are mentioned but do not lead to "reproduced".
  Fp16FindingLadder ladder = finishedLadder();
  ladder.repeats = 3;
  ladder.same_words = 2;
  ladder.stopped = "cudaStreamSynchronize(stream): unspecified launch failure";
  ladder.after_window = true;
  GpuModuleResult result;
  describeFp16Ladder(row86(), ladder, result);
  EXPECT_EQ(result.evidence,
            "; ladder on the first finding (family C1 input 0, call 2): shape one element, signature 0x0000000000123; "
            "its card steps after the soak's window, on a die no longer hot; stopped after 3 repeat(s) in its context, "
            "2 of them gave the same words: cudaStreamSynchronize(stream): unspecified launch failure -- its later "
            "steps did not run, and nothing is concluded from it");
  // The signature comes from the finding itself and not from the repeats, so it is the one metric
  // that survives a stop. The counts are left out, so that nobody takes a partial run for a full
  // one.
  ASSERT_EQ(result.metrics.size(), 1u);
  EXPECT_EQ(metricOf(result, metric::gemm_exact_finding_signature_code), double(0x123));
}

// The card steps on a simulated card whose mma kernel writes one wrong word at every launch: the
// finding comes back in every repeat of both contexts; without the driver's entry points or
// contexts the fresh context leaves its note and the ladder goes on.
TEST(RunFp16Ladder, RepeatsInBothContextsReadBackAndTheDriversNote) {
  constexpr int n = 64;
  struct Case {
    const char* what;
    bool entry_points, contexts;
    int fresh_repeats;
    const char* note;
  };
  const Case cases[] = {
      {"a driver with contexts", true, true, 5, ""},
      {"no entry point", false, true, 0, "the driver gave no entry point to make a context"},
      {"no context", true, false, 0, "the driver made no new context"},
  };
  Fp16PlanSet set;
  set.model = findFp16Model("ampere_ada");
  set.seed = 9;
  ASSERT_TRUE(buildInputPlan(set, n, 1, 0, 2).ok());
  // A reference into the plan set's vector, so no further input may be added to the set while it
  // is in use.
  const Fp16InputPlan& in = set.inputs[0];
  const uint64_t count = uint64_t(n) * n;
  for (const Case& c : cases) {
    SimMachineSpec spec;
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.cc_major = 8;
    card.cc_minor = 6;
    SimFault wrong;
    wrong.kind = SimFaultKind::wrong_word;
    wrong.kernel = "fp16ExactMma";
    wrong.word = 70;
    // The same flip of word 70 is applied by hand to finding_words below. Only when the two agree
    // do the repeats count as giving the finding's words.
    wrong.xor_mask = 0x4;
    card.faults.push_back(wrong);
    spec.cards.push_back(card);
    spec.driver.entry_points = c.entry_points;
    spec.driver.contexts = c.contexts;
    spec.cuda_architectures = defaultCudaArchitectures();  // the images a default build carries
    SimMachine machine(spec);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    void *dA = nullptr, *dBt = nullptr, *dC = nullptr;
    ASSERT_EQ(rt.malloc(&dA, count * 2), 0);
    // A and Bt hold two-byte halves and C four-byte floats; in.bt is already transposed.
    ASSERT_EQ(rt.malloc(&dBt, count * 2), 0);
    ASSERT_EQ(rt.malloc(&dC, count * 4), 0);
    ASSERT_EQ(rt.memcpy(dA, in.A.data(), count * 2, CopyKind::HostToDevice), 0);
    ASSERT_EQ(rt.memcpy(dBt, in.bt.data(), count * 2, CopyKind::HostToDevice), 0);
    Fp16FindingLadder ladder;
    ladder.finding_words = in.predicted;
    ladder.finding_words[70] ^= 0x4;
    bool injected = false;
    ASSERT_TRUE(runFp16Ladder(rt, 0, in, static_cast<uint32_t*>(dA), static_cast<uint32_t*>(dBt),
                              static_cast<float*>(dC), false, ExactInject{}, &injected, ladder)
                    .ok())
        << c.what;
    EXPECT_TRUE(ladder.ran);
    EXPECT_EQ(ladder.shape.wrong_words, 1u);
    EXPECT_EQ(ladder.repeats, 5) << c.what;
    EXPECT_EQ(ladder.same_words, 5) << c.what;
    EXPECT_EQ(ladder.fresh_repeats, c.fresh_repeats) << c.what;
    // The fault strikes at every launch, so each fresh repeat that runs gives the finding's words:
    // 5 of 5 with a context, 0 of 0 without one.
    EXPECT_EQ(ladder.fresh_same_words, c.fresh_repeats) << c.what;
    EXPECT_EQ(ladder.fresh_note, c.note) << c.what;
    // A and Bt are both read back, 2 * 4096 = 8192 halves.
    EXPECT_EQ(ladder.inputs_read_back, 2 * count);
    EXPECT_EQ(ladder.inputs_unlike_sent, 0u);
    EXPECT_EQ(ladder.driver_version, 13000);
    EXPECT_TRUE(ladder.device_steps.ffma_ran);
    EXPECT_EQ(ladder.device_steps.sm_verdict, 0) << "the variant is another kernel, so the fault stays out of it";
    EXPECT_TRUE(ladder.stopped.empty());
    EXPECT_FALSE(injected);
    // Starts at -1 so that getDevice must fill it in. Making a fresh context can change what is
    // current, and the caller must get device 0 back.
    int current = -1;
    EXPECT_EQ(rt.getDevice(&current), 0);
    EXPECT_EQ(current, 0);
    // The test's own buffers have to go first; what the leak report then lists would be memory or
    // contexts that the ladder left behind.
    for (void* p : {dA, dBt, dC}) rt.free(p);
    EXPECT_TRUE(machine.leakReport().empty()) << c.what;
  }
}

}  // namespace
}  // namespace xk::fp16_finding_ladder_test
