#include "modules/silicon/sparse_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/exact_answers.h"
#include "tests/support/run_capture.h"

namespace xk::sparse_check_test {
namespace {

std::vector<long long> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<long long> out;
  long long v;
  while (in >> v) out.push_back(v);
  return out;
}

// Tiles, their dense form and their products against an independent generator, for the three
// value classes (block mod 3) under two seeds.
TEST(SparseTile, MatchesAnIndependentGeneratorAndProduct) {
  for (uint64_t seed : {uint64_t{0x0123456789abcdef}, ~uint64_t{0}}) {
    for (uint64_t block : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " block " << block);
      const test::Captured out =
          test::runCapture({XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/modules/silicon/sparse_tile_check.py",
                            std::to_string(seed), std::to_string(block)});
      ASSERT_EQ(out.exit_code, 0) << out.out;
      std::istringstream lines(out.out);
      std::string dense_line, b_line, d_line, index_line;
      ASSERT_TRUE(std::getline(lines, dense_line) && std::getline(lines, b_line) && std::getline(lines, d_line) &&
                  std::getline(lines, index_line));
      const std::vector<long long> dense = numbers(dense_line), b = numbers(b_line), d = numbers(d_line),
                                   idx = numbers(index_line);
      ASSERT_EQ(dense.size(), 16u * 64);
      ASSERT_EQ(d.size(), 16u * 8);

      const SparseTile tile = makeSparseTile(seed, block);
      std::vector<long long> mine_dense(16 * 64, 0);
      for (int r = 0; r < 16; ++r)
        for (int pos = 0; pos < 32; ++pos) {
          ASSERT_EQ(tile.indices[r * 32 + pos], idx[r * 32 + pos]);
          mine_dense[r * 64 + 4 * (pos / 2) + tile.indices[r * 32 + pos]] = tile.values[r * 32 + pos];
        }
      EXPECT_EQ(mine_dense, dense);
      EXPECT_EQ(std::vector<long long>(tile.b.begin(), tile.b.end()), b);
      const SparseAnswer answer = sparseAnswer(tile);
      EXPECT_EQ(std::vector<long long>(answer.begin(), answer.end()), d);
    }
  }
}

TEST(SparseTile, ValueClassFollowsTheBlock) {
  const SparseTile full = makeSparseTile(5, 3), low = makeSparseTile(5, 4), extreme = makeSparseTile(5, 5);
  bool full_has_negative = false;
  for (int8_t v : full.values) full_has_negative |= v < 0;
  EXPECT_TRUE(full_has_negative);
  for (int8_t v : low.values) EXPECT_GE(v, 0);
  for (int8_t v : low.b) EXPECT_GE(v, 0);
  for (int8_t v : extreme.values) {
    EXPECT_TRUE(v == -128 || v == -127 || v == -1 || v == 0 || v == 1 || v == 126 || v == 127) << int(v);
  }
  for (int i = 0; i < 16 * 32; i += 2) EXPECT_LT(full.indices[i], full.indices[i + 1]);
}

TEST(SparseComparison, CountsWrongAndUnwrittenWordsApart) {
  constexpr int32_t u = 0x7F7F7F7F;
  const struct {
    const char* name;
    std::vector<int32_t> card, want;
    uint64_t wrong, unwritten;
    int64_t first;
  } cases[] = {
      {"empty", {}, {}, 0, 0, -1},
      {"right", {1, -2, 3}, {1, -2, 3}, 0, 0, -1},
      {"all unwritten", {u, u, u}, {1, -2, 3}, 0, 3, -1},
      {"wrong after unwritten", {u, 5, 3, 9}, {1, -2, 3, 4}, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseComparison r = compareFirstAnswer(c.card, c.want);
    EXPECT_EQ(r.words, c.want.size());
    EXPECT_EQ(r.wrong, c.wrong);
    EXPECT_EQ(r.unwritten, c.unwritten);
    EXPECT_EQ(r.first_wrong, c.first);
  }
}

double metricOf(const GpuModuleResult& r, uint16_t id) { return metricValueOrZero(r, metricName(id)); }

// The check on a simulated card, whose sparse instruction decodes the packed registers on its own:
// a clean card, a planted fault, and an injection past the last block.
TEST(SparseCheck, RunsOnTheSimulatedCardWithAndWithoutAPlantedFault) {
  const struct {
    const char* name;
    int blocks, iterations;
    SparseInject inject;
    uint64_t mismatches, wrong;
    int64_t first;
    const char* evidence;
    const char* err;
  } cases[] = {
      {"clean", 6, 2, {}, 0, 0, -1, "", ""},
      {"planted on block 0", 4, 3, {0, 0x100}, 3, 1, 0,
       "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: lane 0 of block 0 XOR'd its first accumulator "
       "word with 0x100 in each of 3 iteration(s) before the store and the comparison (XK_SPARSE_INJECT); first wrong "
       "word: block 0, lane 0, word 0: card 0x",
       ""},
      {"planted on block 2", 3, 1, {2, 0x1}, 1, 1, 256, "SELF-TEST, FAULT INJECTED DELIBERATELY", ""},
      {"past the last block", 3, 1, {100, 0xff00}, 0, 0, -1, "",
       "XK_SPARSE_INJECT names block 100, and the check ran 3 block(s) on GPU 0 -- nothing was injected, so a clean "
       "result below proves nothing about the detector.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachineSpec spec;
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.cc_major = 8;
    card.cc_minor = 6;
    spec.cards = {card};
    SimMachine machine(spec);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    GpuModuleResult slot;
    slot.gpu_index = 0;
    uint64_t mismatches = 99;
    SparseComparison comparison;
    testing::internal::CaptureStderr();
    const Result<Unit> ran = runSparseCheck(rt, slot, mismatches, comparison, c.blocks, c.iterations, 42, c.inject);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran.ok()) << ran.error().context;
    EXPECT_EQ(mismatches, c.mismatches);
    EXPECT_EQ(comparison.words, uint64_t(c.blocks) * 128);
    EXPECT_EQ(comparison.wrong, c.wrong);
    EXPECT_EQ(comparison.unwritten, 0u);
    EXPECT_EQ(comparison.first_wrong, c.first);
    EXPECT_EQ(metricOf(slot, metric::sparsity_warps_count), c.blocks);
    EXPECT_EQ(metricOf(slot, metric::sparsity_iterations_count), c.iterations);
    EXPECT_EQ(metricOf(slot, metric::sparsity_mma_operations_count), c.blocks * c.iterations);
    EXPECT_EQ(metricOf(slot, metric::sparsity_mismatches_count), double(c.mismatches));
    EXPECT_EQ(metricOf(slot, metric::sparsity_first_answer_words_count), c.blocks * 128);
    EXPECT_EQ(metricOf(slot, metric::sparsity_first_answer_wrong_words_count), double(c.wrong));
    EXPECT_TRUE(hasMetric(slot, metricName(metric::sparsity_first_answer_unwritten_words_count)));
    EXPECT_EQ(hasMetric(slot, metricName(metric::sparsity_injected_flag)), c.mismatches != 0);
    EXPECT_EQ(slot.evidence.rfind(c.evidence, 0), 0u) << slot.evidence;
    EXPECT_EQ(slot.evidence.empty(), *c.evidence == '\0') << slot.evidence;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(machine.leakReport(), std::vector<std::string>{});
  }
}

// The cards of a step take the inputs made once for them: each card still compares its own product
// with them, so a fault planted on one card is found on that card alone.
TEST(SparseCheck, CardsOfAStepShareTheInputsAndEachJudgesItsOwnProduct) {
  SimMachineSpec spec;
  for (int i = 0; i < 2; ++i) {
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, i);
    card.cc_major = 8;
    card.cc_minor = 6;
    spec.cards.push_back(card);
  }
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  constexpr int kBlocks = 5;
  ExactAnswers shared(3);  // the two cards, then the take below
  const SparseInject planted[2] = {{}, {1, 0x10}};
  const uint64_t wrong[2] = {0, 1};
  for (int card = 0; card < 2; ++card) {
    SCOPED_TRACE(card);
    ASSERT_EQ(rt.setDevice(card), 0);
    GpuModuleResult slot;
    slot.gpu_index = card;
    uint64_t mismatches = 99;
    SparseComparison comparison;
    const Result<Unit> ran = runSparseCheck(rt, slot, mismatches, comparison, kBlocks, 2, 42, planted[card], &shared);
    ASSERT_TRUE(ran.ok()) << ran.error().context;
    EXPECT_EQ(comparison.words, uint64_t{kBlocks} * 128);
    EXPECT_EQ(comparison.wrong, wrong[card]);
    EXPECT_EQ(mismatches, 2 * wrong[card]);
  }
  const std::shared_ptr<const SparseInputs> kept =
      shared.take<SparseInputs>(ExactAnswerKey{kSparseAnswerKind, 42, 0, 0, kBlocks}, [] {
        ADD_FAILURE() << "the cards' inputs were not kept for the step";
        return std::make_shared<const SparseInputs>();
      });
  const SparseInputs fresh = makeSparseInputs(42, kBlocks);
  EXPECT_EQ(kept->words, fresh.words);
  EXPECT_EQ(kept->want, fresh.want);
  EXPECT_EQ(machine.leakReport(), std::vector<std::string>{});
}

}  // namespace
}  // namespace xk::sparse_check_test
