#include "modules/compute/exact_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::exact_run_test {
namespace {

constexpr int kN = 64;
constexpr uint64_t kCount = uint64_t(kN) * kN;
constexpr uint64_t kSeed = 0x5eed;

// One simulated NVIDIA card, current on its runtime, with the NVIDIA backend.
struct Card : test::SimNvidiaCard {
  explicit Card(int cc = 86, std::vector<SimFault> faults = {}) : SimNvidiaCard(cc, std::move(faults)) {
    backend = std::move(createCudaGemmBackend(*rt)).value();
  }

  Result<Unit> run(ExactFormat format, const std::vector<ExactPlanEntry>& plan, InjectSpec injector = {},
                   ExactAnswers* shared = nullptr) {
    return runExactFormat(format, kN, kSeed, plan, injector, *backend, *rt, [this] { ++marks; }, stats, shared);
  }

  std::unique_ptr<IBlasBackend> backend;
  ExactRunStats stats;
  int marks = 0;
};

SimFault wrongWord(const char* kernel, uint64_t word, uint64_t xor_mask) {
  SimFault f;
  f.kind = SimFaultKind::wrong_word;
  f.kernel = kernel;
  f.word = word;
  f.xor_mask = xor_mask;
  return f;
}

const std::vector<ExactPlanEntry> kPlan = {{1, 0, 2}, {2, 0, 2}, {3, 0, 2}, {4, 0, 1}, {4, 1, 1}};
const std::vector<ExactPlanEntry> kE1Twice = {{1, 0, 2}};

TEST(ExactRun, AHealthyCardAnswersEveryWordRight) {
  for (ExactFormat format : {ExactFormat::int8, ExactFormat::int4, ExactFormat::fp32, ExactFormat::fp64}) {
    Card card;
    ASSERT_TRUE(card.run(format, kPlan).ok()) << exactFormatName(format);
    const ExactRunStats& s = card.stats;
    EXPECT_EQ(s.calls, 8) << exactFormatName(format);
    EXPECT_EQ(s.compared_answers, 8);
    EXPECT_EQ(s.compared_words, 8 * kCount);
    EXPECT_EQ(s.distinct_inputs, 5);
    EXPECT_EQ(s.wrong_words, 0u);
    EXPECT_EQ(s.repeat_differs, 0u);
    EXPECT_EQ(s.unwritten_words, 0u);
    EXPECT_EQ(s.first_wrong_word, "");
    EXPECT_FALSE(s.ladder.ran);
    EXPECT_EQ(card.marks, 0);
  }
}

TEST(ExactRun, AnInjectionAtIndexZeroIsOneWrongWordOnTheLastCallOfE1) {
  const struct {
    ExactFormat format;
    uint64_t mask;
    const char* first_wrong_prefix;  // up to the card's word
  } cases[] = {
      {ExactFormat::int8, 0x1, "family E1 input 0, call 2, row 0, column 0: card 0x"},
      {ExactFormat::fp64, 0x1, "family E1 input 0, call 2, row 0, column 0: card 0x"},
  };
  for (const auto& c : cases) {
    Card card;
    ASSERT_TRUE(card.run(c.format, kE1Twice, InjectSpec{0, c.mask}).ok());
    const ExactRunStats& s = card.stats;
    EXPECT_EQ(s.wrong_words, 1u);
    EXPECT_EQ(s.repeat_differs, 1u);
    EXPECT_EQ(s.distinct_inputs, 1);
    EXPECT_EQ(card.marks, 1);
    EXPECT_EQ(s.first_wrong_word.rfind(c.first_wrong_prefix, 0), 0u) << s.first_wrong_word;
    EXPECT_EQ(s.ladder.finding, "family E1 input 0, call 2");
    EXPECT_TRUE(s.ladder.ran);
    EXPECT_EQ(s.ladder.repeats, 5);
    EXPECT_EQ(s.ladder.same_words + s.ladder.other_words + s.ladder.unwritten_calls, 0);
    EXPECT_EQ(s.ladder.inputs_read_back, 2 * kCount);
    EXPECT_EQ(s.ladder.inputs_unlike_sent, 0u);
    EXPECT_TRUE(s.ladder.stopped.empty());
  }
  // FP64: the mask lands in the low half of the double, so the wrong word is the right one with
  // bit 0 flipped.
  Card fp64;
  ASSERT_TRUE(fp64.run(ExactFormat::fp64, kE1Twice, InjectSpec{0, 0x1}).ok());
  const std::string& text = fp64.stats.first_wrong_word;
  const size_t card_at = text.find("card 0x") + 7, right_at = text.find("right 0x") + 8;
  const uint64_t got = std::stoull(text.substr(card_at, 16), nullptr, 16);
  const uint64_t right = std::stoull(text.substr(right_at, 16), nullptr, 16);
  EXPECT_EQ(got ^ right, 1u) << text;
}

TEST(ExactRun, AnInjectorPastTheProductInjectsNothing) {
  for (int64_t index : {int64_t(kCount), int64_t(kCount) + 7}) {
    Card card;
    ASSERT_TRUE(card.run(ExactFormat::int8, kE1Twice, InjectSpec{index, 0x1}).ok());
    EXPECT_EQ(card.stats.wrong_words, 0u);
    EXPECT_EQ(card.marks, 0);
  }
}

TEST(ExactRun, AWrongWordOfTheInt8KernelIsLocalisedAndReproduced) {
  // Word 70 of the column-major answer: row 6, column 1.
  Card card(86, {wrongWord("exactS8K32", 70, 0x100)});
  ASSERT_TRUE(card.run(ExactFormat::int8, kPlan).ok());
  const ExactRunStats& s = card.stats;
  EXPECT_EQ(s.wrong_words, 8u);  // one word in each of the eight calls
  EXPECT_EQ(s.repeat_differs, 0u);
  EXPECT_EQ(s.first_wrong_word.rfind("family E1 input 0, call 1, row 6, column 1: card 0x", 0), 0u)
      << s.first_wrong_word;
  EXPECT_EQ(s.ladder.finding, "family E1 input 0, call 1");
  EXPECT_NE(s.ladder.shape.signature, 0u);
  EXPECT_EQ(s.ladder.examined, 1u);
  EXPECT_EQ(s.ladder.recompute_mismatches, 0u);
  EXPECT_EQ(s.ladder.repeats, 5);
  EXPECT_EQ(s.ladder.same_words, 5);
  EXPECT_EQ(s.ladder.inputs_unlike_sent, 0u);
}

TEST(ExactRun, AFaultInTheHostAnswerIsADefectOfThisTool) {
  Card card;
  ScopedHostAnswerFault fault(5, 0x4);
  const Result<Unit> r = card.run(ExactFormat::fp32, kPlan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::inconclusive);
  EXPECT_NE(r.error().context.find("defect of this tool"), std::string::npos) << r.error().context;
  EXPECT_TRUE(card.stats.ladder.finding.empty());
  EXPECT_EQ(card.stats.calls, 1);
}

// The cards of a step share the host's operands and answers: each card's run counts as its own, a
// wrong word of one card is that card's alone, and a fault planted in one card's copy of the host
// answer stays in that copy.
TEST(ExactRun, CardsSharingTheHostsAnswersAreJudgedEachOnItsOwn) {
  for (ExactFormat format : {ExactFormat::int8, ExactFormat::int4, ExactFormat::fp32, ExactFormat::fp64}) {
    ExactAnswers shared(4);
    Card healthy, faulty(86, {wrongWord("exactS8K32", 70, 0x100)}), doubted;
    ASSERT_TRUE(healthy.run(format, kPlan, {}, &shared).ok()) << exactFormatName(format);
    ASSERT_TRUE(faulty.run(format, kPlan, {}, &shared).ok()) << exactFormatName(format);
    {
      ScopedHostAnswerFault fault(5, 0x4);
      const Result<Unit> r = doubted.run(format, kPlan, {}, &shared);
      ASSERT_FALSE(r.ok()) << exactFormatName(format);
      EXPECT_NE(r.error().context.find("defect of this tool"), std::string::npos) << r.error().context;
    }
    Card after;
    ASSERT_TRUE(after.run(format, kPlan, {}, &shared).ok()) << exactFormatName(format);
    for (const Card* c : {&healthy, &after}) {
      EXPECT_EQ(c->stats.compared_answers, 8) << exactFormatName(format);
      EXPECT_EQ(c->stats.distinct_inputs, 5) << exactFormatName(format);
      EXPECT_EQ(c->stats.wrong_words, 0u) << exactFormatName(format);
    }
    // The fault names the INT8 kernel: only the INT8 run of that card sees it.
    EXPECT_EQ(faulty.stats.wrong_words, format == ExactFormat::int8 ? 8u : 0u) << exactFormatName(format);
  }
}

TEST(ExactRun, AKernelThatWritesNothingIsCountedApart) {
  SimFault silent;
  silent.kind = SimFaultKind::device_lost;
  silent.after_calls = 0;
  silent.silent = true;
  Card card(86, {silent});
  ASSERT_TRUE(card.run(ExactFormat::int8, kPlan).ok());
  EXPECT_EQ(card.stats.calls, 8);
  EXPECT_EQ(card.stats.compared_words, 8 * kCount);
  EXPECT_EQ(card.stats.unwritten_words, 8 * kCount);
  EXPECT_EQ(card.stats.compared_answers, 0);
  EXPECT_EQ(card.stats.distinct_inputs, 0);
}

TEST(ExactRun, AFailedLadderRepeatStopsTheRunAndKeepsItsCounts) {
  SimFault fails;
  fails.kind = SimFaultKind::call_fails;
  fails.call = "launchkernel";
  fails.status = 700;
  fails.nth = 4;  // calls 1 and 2, then the ladder's first repeat succeeds and its second fails
  Card card(86, {wrongWord("exactS8K32", 3, 0x1), fails});
  const Result<Unit> r = card.run(ExactFormat::int8, kE1Twice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(card.stats.ladder.stopped, r.error().context);
  EXPECT_EQ(card.stats.ladder.repeats, 1);
  EXPECT_EQ(card.stats.calls, 2);
  EXPECT_EQ(card.stats.wrong_words, 2u);
}

TEST(ExactRun, NinetyNinePercentWrongIsNoOutputAndNinetyEightIsWrongWords) {
  const struct {
    int wrong;  // of 100 written words
    bool valid;
  } cases[] = {{99, false}, {100, false}, {98, true}, {0, true}};
  for (const auto& c : cases) {
    std::vector<uint32_t> right(100, 5), card(100, 5);
    for (int i = 0; i < c.wrong; ++i) card[i] = 6;
    ExactRunStats s;
    const auto cmp = compareWithRight(card, right, s);
    EXPECT_EQ(cmp.has_value(), c.valid) << c.wrong;
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.no_output_calls, c.valid ? 0 : 1);
    EXPECT_EQ(s.wrong_words, c.valid ? uint64_t(c.wrong) : 0u);
    EXPECT_EQ(s.compared_words, c.valid ? 100u : 0u);
  }
}

TEST(ExactRun, RepeatsCountOnlyWrittenWordsThatDiffer) {
  const uint32_t u = kUnwrittenWord32;
  EXPECT_EQ(countRepeatDifferences(std::vector<uint32_t>{1, 2, u, 4, 9}, std::vector<uint32_t>{1, 3, 3, u, 8}), 2u);
  const uint64_t u64 = kUnwrittenWord64;
  EXPECT_EQ(countRepeatDifferences(std::vector<uint64_t>{u64, 2}, std::vector<uint64_t>{1, 3}), 1u);
}

uint64_t blindToBitZero(const std::vector<uint32_t>& card, const std::vector<uint32_t>& right) {
  uint64_t wrong = 0;
  for (size_t i = 0; i < card.size(); ++i) wrong += (card[i] >> 1) != (right[i] >> 1);
  return wrong;
}
uint64_t blindRepeat(const std::vector<uint32_t>&, const std::vector<uint32_t>&) { return 0; }

TEST(ExactRun, APlantedDifferenceCatchesABrokenComparison) {
  const std::vector<uint32_t> right = {10, 20, 30}, card = {10, 21, 30};
  const WordComparisons<uint32_t> run = runComparisons32();
  const struct {
    WordComparisons<uint32_t> comparisons;
    const char* error;  // empty: the proof holds
  } cases[] = {
      {run, ""},
      {{&blindToBitZero, run.count_repeat},
       "exact INT8 check: the comparison with the right answer did not see a difference planted in a copy of the "
       "card's answer -- this run's check of the format proves nothing"},
      {{run.count_wrong, &blindRepeat},
       "exact INT8 check: the comparison of a repeat with the first answer did not see a difference planted in a "
       "copy of the card's answer -- this run's check of the format proves nothing"},
  };
  for (const auto& c : cases) {
    const Result<Unit> r = plantProbe(ExactFormat::int8, card, right, c.comparisons);
    EXPECT_EQ(r.ok() ? "" : r.error().context, std::string(c.error));
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, FailureKind::inconclusive);
    }
  }
  // Nothing right to plant in: the proof has nothing to do.
  EXPECT_TRUE(plantProbe(ExactFormat::int8, std::vector<uint32_t>{1}, std::vector<uint32_t>{2}).ok());
}

TEST(ExactRun, AnInjectionLeavesAnUnwrittenWordAlone) {
  Card card;
  void* p = nullptr;
  ASSERT_EQ(card.rt->malloc(&p, 8), 0);
  const uint32_t words[2] = {kUnwrittenWord32, 5};
  ASSERT_EQ(card.rt->memcpy(p, words, 8, CopyKind::HostToDevice), 0);
  auto* out = static_cast<uint32_t*>(p);
  const struct {
    int64_t at;
    bool injected;
    uint32_t after;
  } cases[] = {{0, false, kUnwrittenWord32}, {1, true, 5 ^ 0x30}, {2, false, 0}, {-1, false, 0}};
  for (const auto& c : cases) {
    bool injected = true;
    ASSERT_TRUE(injectOutputWord(*card.rt, out, 2, c.at, InjectSpec{0, 0x30}, &injected, kUnwrittenWord32, true).ok());
    EXPECT_EQ(injected, c.injected) << c.at;
    if (c.at >= 0 && c.at < 2) {
      uint32_t now = 0;
      ASSERT_EQ(card.rt->memcpy(&now, out + c.at, 4, CopyKind::DeviceToHost), 0);
      EXPECT_EQ(now, c.after);
    }
  }
  card.rt->free(p);
}

}  // namespace
}  // namespace xk::exact_run_test
