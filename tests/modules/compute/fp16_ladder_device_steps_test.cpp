/*
 * Checks the steps that narrow a wrong FP16 product down to a unit of the card. The lower layers
 * come first: the 384-bit exact sum, then the judgement of a recomputed FP32 word against its
 * error bound. Hand-made answers and tile maps then drive the attribution of wrong words to SMs,
 * and the description step turns the outcome into evidence text and metrics. The last test runs
 * the whole path on a simulated card with one faulty SM. Two layouts are needed throughout,
 * because a verdict rests on whether wrong words move when the tiles do.
 */
#include "modules/compute/fp16_ladder_device_steps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "core/build_facts.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/fp16_models.h"

namespace xk::fp16_ladder_device_steps_test {
namespace {

uint32_t word(float v) { return std::bit_cast<uint32_t>(v); }

// Half bit patterns for 1, -1, infinity and the smallest subnormal, 2^-24.
constexpr uint16_t kOne = 0x3C00, kMinusOne = 0xBC00, kInf = 0x7C00, kTiny = 0x0001;

TEST(ExactSum384, SignedSumsCarryAcrossLimbsAndGoNegative) {
  ExactSum384 s;
  // add takes a magnitude, a left shift in bits and a sign. Limbs are 32 bits wide with the lowest
  // first, so adding 1 to 0xFFFFFFFF leaves limb 0 at zero and limb 1 at one.
  s.add(0xFFFFFFFFu, 0, false);
  s.add(1, 0, false);  // carries into the second limb
  EXPECT_EQ(s.limb[0], 0u);
  EXPECT_EQ(s.limb[1], 1u);
  s.add(0x3, 31, true);  // 2^32 + 2^31 taken away: -2^31
  EXPECT_TRUE(s.negative());
  const ExactSum384 m = s.magnitude();
  EXPECT_EQ(m.limb[0], 0x80000000u);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(m.limb[i], 0u) << i;
  // Adding back 2^31 must clear all twelve limbs, which shows that the borrow made by going
  // negative is undone right up to the top.
  s.add(1, 31, false);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s.limb[i], 0u) << i;
  // A term straddling two limbs near the top, and its product with a factor.
  ExactSum384 top;
  // Bit 340 is bit 20 of limb 10. The 33-bit value puts its low 12 bits there, giving 0xFFF00000,
  // and its other 21 bits in limb 11, giving 0x1FFFFF.
  top.add(0x1FFFFFFFFull, 340, false);
  EXPECT_EQ(top.limb[10], 0xFFF00000u);  // shifted by 340 mod 32 = 20
  EXPECT_EQ(top.limb[11], 0x1FFFFFu);
  ExactSum384 beyond;
  beyond.add(0xFFFFFFFFull, 370, false);  // the bits past the top limb are dropped
  EXPECT_EQ(beyond.limb[11], 0xFFFC0000u);
  // Doubling moves the highest set bit from 372 to 373, still below the sign bit at 383, so the
  // comparison is between two positive sums.
  EXPECT_TRUE(top.times(2).greaterThan(top));
  EXPECT_FALSE(top.greaterThan(top));
}

// Higham's bound is gamma_n sum|terms| with the accumulator in the sum: with four zero products,
// accumulator 2^21 - 1 and n = 8, the bound is exactly one unit, so 2^21 is inside and 2^21 + 1 is
// not.
TEST(JudgeFfmaWord, ResultsAreJudgedExactlyAgainstTheBound) {
  struct Case {
    const char* what;
    std::vector<uint16_t> a, b;
    uint32_t accumulator;
    uint32_t card;
    // 0 means within the bound, 1 outside it, and 2 not judged because an input or the accumulator
    // is not finite.
    uint8_t verdict;
  };
  const std::vector<uint16_t> zeros(8, 0), ones(8, kOne), minus(8, kMinusOne);
  // For FP32 the unit roundoff is 2^-24, so gamma_8 is 2^-21 / (1 - 2^-21), which equals 1 / (2^21
  // - 1). Multiplied by this accumulator it gives exactly 1. Another n or accumulator would move
  // the edge that the three neighbouring cases stand on.
  const uint32_t big = word(2097151.0f);
  // A NaN or infinity from the card counts as wrong when the inputs are finite, but an infinite
  // input gives verdict 2 even for a finite result. The eight smallest products sum to 8 * 2^-48 =
  // 2^-45, and the bound is only about 2^-21 of that, so a card that returns zero is outside it.
  const Case cases[] = {
      {"the exact dot product", ones, ones, 0, word(8.0f), 0},
      {"negative products", minus, ones, 0, word(-8.0f), 0},
      {"the accumulator is added", ones, ones, word(-3.0f), word(5.0f), 0},
      {"exactly at the bound", zeros, zeros, big, word(2097152.0f), 0},
      {"one unit below, at the bound", zeros, zeros, big, word(2097150.0f), 0},
      {"just beyond the bound", zeros, zeros, big, word(2097153.0f), 1},
      {"a NaN result", ones, ones, 0, 0x7FC00000u, 1},
      {"an infinite result", ones, ones, 0, 0x7F800000u, 1},
      {"an infinity among the inputs", {kInf, kOne, kOne, kOne, kOne, kOne, kOne, kOne}, ones, 0, word(8.0f), 2},
      {"an infinite accumulator", ones, ones, 0x7F800000u, word(8.0f), 2},
      {"the smallest products, left out by the card", std::vector<uint16_t>(8, kTiny), std::vector<uint16_t>(8, kTiny),
       0, 0, 1},
      {"a wrong sign", ones, ones, 0, word(-8.0f), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judgeFfmaWord(c.card, c.a.data(), c.b.data(), 8, c.accumulator), c.verdict) << c.what;
}

constexpr int kN = 32;  // 2 x 4 tiles

// Pairs the words the card gave in one layout with the SM that ran each tile. The words may be the
// model's answer itself, for a layout without errors, or an altered copy.
SmLayoutRun layoutRun(const std::vector<uint32_t>& predicted, std::vector<uint32_t> tile_sm) {
  return SmLayoutRun{predicted, std::move(tile_sm)};
}

// Tile t ran on SM base + t. Two bases therefore stand for two layouts in which the same tile ran
// on different SMs.
std::vector<uint32_t> tileMap(uint32_t base) {
  std::vector<uint32_t> map(8);
  for (uint32_t t = 0; t < 8; ++t) map[t] = base + t;
  return map;
}

// Returns -1 for a metric that was not recorded, so a test can tell an absent metric from a
// recorded zero.
double metricOf(const GpuModuleResult& r, uint16_t id) {
  auto it = r.metrics.find(metricName(id));
  return it == r.metrics.end() ? -1.0 : it->second.v;
}

// Word (row, column) of the 32 x 32 answer lies in tile (row / 16) * 4 + column / 8.
TEST(AttributeWrongWordsToSms, VerdictsFollowWhereTheWrongWordsCameFrom) {
  const std::vector<uint32_t> predicted(kN * kN, 0x3F800000u);
  // Copies the model's answer and replaces the listed words. The default value is 1.0 with its
  // last bit flipped, enough to count as wrong because the comparison is on bits.
  auto wrongAt = [&](std::vector<size_t> at, uint32_t value = 0x3F800001u) {
    std::vector<uint32_t> card = predicted;
    for (size_t i : at) card[i] = value;
    return card;
  };
  std::vector<uint32_t> sm17(8, 17);
  std::vector<uint32_t> unmapped = tileMap(0);
  // Words 16 and 17 of row 0 are in tile 16 / 8 = 2, so both wrong words of the unmapped case fall
  // on this tile.
  unmapped[2] = kUnmappedTile;
  struct Case {
    const char* what;
    std::vector<SmLayoutRun> runs;
    // 0: no wrong words. 1: one SM, and the wrong words differ between the layouts. 2: one SM with
    // identical wrong words. 3: identical wrong words from different SMs. 4: none of these
    // patterns.
    uint8_t verdict;
    std::vector<uint32_t> sms;
    const char* says;
  };
  // Word 0 is in tile 0, and word 17 * 32 + 9 is at row 17, column 9, in tile 5; both maps give SM
  // 17, so the fault moved with the SM. Word 5 is in tile 0, which the two maps place on SMs 0 and
  // 4, so the same error there points away from one SM. The same place with another wrong value
  // counts as a different error and gives verdict 1. Words still holding the unwritten marker are
  // left out.
  const Case cases[] = {
      {"both layouts right", {layoutRun(predicted, tileMap(0)), layoutRun(predicted, tileMap(8))}, 0, {},
       "the variant gave the model's answer in both layouts -- the finding did not come back in it"},
      {"different words, all on SM 17",
       {layoutRun(wrongAt({0}), sm17), layoutRun(wrongAt({17 * kN + 9}), sm17)}, 1, {17},
       "every wrong word came from SM 17 and moved with the layout -- tied to that SM"},
      {"the same words on SM 17", {layoutRun(wrongAt({5}), sm17), layoutRun(wrongAt({5}), sm17)}, 2, {17},
       "every wrong word came from SM 17 at the same words in both layouts -- that SM and that place not told apart"},
      {"the same words from two SMs",
       {layoutRun(wrongAt({5}), tileMap(0)), layoutRun(wrongAt({5}), tileMap(4))}, 3, {0, 4},
       "the same wrong words in both layouts from SMs 0,4 -- tied to the data or the place, not to one SM"},
      {"the same words with other values",
       {layoutRun(wrongAt({5}), sm17), layoutRun(wrongAt({5}, 0x3F800002u), sm17)}, 1, {17},
       "every wrong word came from SM 17 and moved"},
      {"only one layout wrong", {layoutRun(wrongAt({5}), sm17), layoutRun(predicted, sm17)}, 4, {17},
       "wrong words from SMs 17 -- not tied to one SM"},
      {"a tile no SM claimed",
       {layoutRun(wrongAt({16}), unmapped), layoutRun(wrongAt({17}), unmapped)}, 4, {kUnmappedTile},
       "wrong words from SMs unmapped -- not tied to one SM"},
      {"unwritten words are not wrong",
       {layoutRun(wrongAt({1, 2}, kUnwrittenWord32), sm17), layoutRun(predicted, sm17)}, 0, {}, "both layouts"},
  };
  for (const Case& c : cases) {
    Fp16LadderDeviceSteps steps;
    attributeWrongWordsToSms(c.runs, predicted, kN, 80, steps);
    EXPECT_TRUE(steps.sm_ran) << c.what;
    EXPECT_EQ(steps.sm_verdict, c.verdict) << c.what;
    EXPECT_EQ(steps.wrong_sms, c.sms) << c.what;
    GpuModuleResult result;
    describeLadderDeviceSteps(steps, result);
    EXPECT_NE(result.evidence.find(c.says), std::string::npos) << c.what << ": " << result.evidence;
    // The SM's number is recorded only when the fault is tied to one SM. The condition also keeps
    // front() from being called on the empty list of verdict 0.
    EXPECT_EQ(metricOf(result, metric::gemm_exact_sm_code), c.verdict == 1 ? double(c.sms.front()) : -1.0) << c.what;
    // The count is recorded for verdict 0 as well, as 0 and not as an absent metric.
    EXPECT_EQ(metricOf(result, metric::gemm_exact_sm_count), double(c.sms.size())) << c.what;
  }
}

TEST(AttributeWrongWordsToSms, TheListNamesEightSmsThenElides) {
  const std::vector<uint32_t> predicted(kN * kN, 0);
  std::vector<uint32_t> wrong = predicted;
  // Marks the top left word of a tile: for t = 5 that is row 16, column 8, word 520.
  for (size_t t = 0; t < 8; ++t) wrong[(t / 4) * 16 * kN + (t % 4) * 8] = 1;  // one word in every tile
  Fp16LadderDeviceSteps steps;
  // The maps cover SMs 0 to 7 and 2 to 9, ten different SMs in all. The wrong words are identical
  // in both layouts, which gives verdict 3.
  attributeWrongWordsToSms({layoutRun(wrong, tileMap(0)), layoutRun(wrong, tileMap(2))}, predicted, kN, 132, steps);
  EXPECT_EQ(steps.sm_verdict, 3);
  EXPECT_EQ(steps.wrong_sms.size(), 10u);
  EXPECT_EQ(steps.sms_reached, 10);
  GpuModuleResult result;
  describeLadderDeviceSteps(steps, result);
  // The text names the first eight of the ten SMs and then elides, while the counts stay complete.
  // The 132 is the card's SM count passed to the attribution.
  EXPECT_NE(result.evidence.find("; L4 on the SM-recording variant of our kernel: 8 and 8 wrong word(s) in its two tile "
                                 "layouts; the same wrong words in both layouts from SMs 0,1,2,3,4,5,6,7,... -- tied to "
                                 "the data or the place, not to one SM; its tile maps reached 10 SM(s) of the card's "
                                 "132, 0 tile(s) unmapped"),
            std::string::npos)
      << result.evidence;
}

TEST(DescribeLadderDeviceSteps, TheFfmaVerdictFollowsTheCounts) {
  struct Case {
    uint64_t words, outside, not_judged;
    const char* says;
  };
  // One word outside the bound is enough to stop the tensor unit from being blamed alone. In the
  // last case nothing could be judged, so zero words outside must not be read as a pass for the
  // FP32 units.
  const Case cases[] = {
      {3, 0, 0, "3 wrong word(s) recomputed by FFMA, 0 outside Higham's bound gamma_n sum|a_k b_k| around the exact "
                "value, 0 with an infinity or NaN among their inputs (not judged) -- the FP32 units give the right dot "
                "product on the card's inputs: the tensor unit"},
      {3, 1, 0, "-- the FP32 units or the card's inputs are wrong too: not the tensor unit alone"},
      {0, 0, 2, "0 wrong word(s) recomputed by FFMA, 0 outside Higham's bound gamma_n sum|a_k b_k| around the exact "
                "value, 2 with an infinity or NaN among their inputs (not judged) -- nothing judged, nothing concluded"},
  };
  for (const Case& c : cases) {
    Fp16LadderDeviceSteps steps;
    // The counts are described only for a step marked as run; a zero count alone would not tell a
    // good result from a step that was left out.
    steps.ffma_ran = true;
    steps.ffma_words = c.words;
    steps.ffma_outside = c.outside;
    steps.ffma_not_judged = c.not_judged;
    GpuModuleResult result;
    describeLadderDeviceSteps(steps, result);
    // rfind with position 0 can match only at the start, so this is a prefix check. The text opens
    // with a semicolon so that it can follow evidence already written.
    EXPECT_EQ(result.evidence.rfind("; L3b on the card's FP32 units: ", 0), 0u) << result.evidence;
    EXPECT_NE(result.evidence.find(c.says), std::string::npos) << result.evidence;
    EXPECT_EQ(metricOf(result, metric::gemm_exact_fp32_words_count), double(c.words));
    EXPECT_EQ(metricOf(result, metric::gemm_exact_fp32_outside_count), double(c.outside));
  }
  // When no step ran, the description must leave the result untouched.
  GpuModuleResult none;
  describeLadderDeviceSteps(Fp16LadderDeviceSteps{}, none);
  EXPECT_TRUE(none.evidence.empty());
  EXPECT_TRUE(none.metrics.empty());
}

// Random FP16 words of magnitude 2^-4 .. 2^3.
std::vector<uint16_t> randomHalves(int n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint16_t> v(size_t(n) * n);
  // The exponent field runs from 11 to 18, which is 2^-4 to 2^3 after the bias of 15. Zeros,
  // subnormals, infinities and NaNs cannot occur, so every wrong word can be judged.
  for (uint16_t& w : v)
    w = static_cast<uint16_t>(((gen() & 1u) << 15) | ((11u + gen() % 8u) << 10) | (gen() & 0x3FFu));
  return v;
}

// On a card whose tensor unit miscomputes on one SM, the steps on the card find the FP32 units right
// (so the tensor unit is to blame) and tie every wrong word to that SM in both layouts, whatever
// ids the card gives its SMs: the tile map holds the ids the blocks ran on.
TEST(RunLadderDeviceSteps, ATensorUnitWrongOnOneSmIsTiedToThatSm) {
  constexpr int n = 64;
  const uint64_t count = uint64_t(n) * n;
  const std::vector<uint16_t> a = randomHalves(n, 11), b = randomHalves(n, 12);
  // The calls on the card take B transposed, while the prediction takes it as it is. Mixing the
  // two up would make every comparison below meaningless.
  std::vector<uint16_t> bt(count);
  for (size_t i = 0; i < size_t(n); ++i)
    for (size_t j = 0; j < size_t(n); ++j) bt[j * n + i] = b[i * n + j];
  const std::vector<uint32_t> predicted = predictFp16Product(*findFp16Model("ampere_ada"), kFp16Format, a, b, n, nullptr);

  struct Case {
    const char* what;
    std::vector<uint32_t> sm_ids;  // empty: 0 .. 15
    // In the second case SM 7 sits at position 3 of the list and position 7 holds SM 15. A step
    // that reported positions in place of ids would therefore name the wrong SM.
    int faulty;
  };
  const Case cases[] = {
      {"SMs 0 to 15, SM 3 wrong", {}, 3},
      {"SM ids with gaps, SM 7 wrong", {0, 2, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}, 7},
  };
  for (const Case& c : cases) {
    SimMachineSpec spec;
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.cc_major = 8;
    card.cc_minor = 6;
    card.sm_count = 16;
    card.sm_ids = c.sm_ids;
    SimFault fault;
    fault.kind = SimFaultKind::sm_miscompute;
    fault.sm = c.faulty;
    fault.xor_mask = 0x100;
    // The fault has to be added before the card goes into the spec, because push_back stores a
    // copy.
    card.faults.push_back(fault);
    spec.cards.push_back(card);
    spec.cuda_architectures = defaultCudaArchitectures();  // the images a default build carries
    SimMachine machine(spec);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    void *dA = nullptr, *dBt = nullptr, *dC = nullptr;
    ASSERT_EQ(rt.malloc(&dA, count * 2), 0);
    ASSERT_EQ(rt.malloc(&dBt, count * 2), 0);
    ASSERT_EQ(rt.malloc(&dC, count * 4), 0);
    ASSERT_EQ(rt.memcpy(dA, a.data(), count * 2, CopyKind::HostToDevice), 0);
    ASSERT_EQ(rt.memcpy(dBt, bt.data(), count * 2, CopyKind::HostToDevice), 0);
    std::vector<float> answer;
    bool injected = false;
    ASSERT_TRUE(runFp16Call(rt, 0, static_cast<uint32_t*>(dA), static_cast<uint32_t*>(dBt), static_cast<float*>(dC),
                            false, ExactInject{}, &injected, nullptr, answer, nullptr, n)
                    .ok());
    // Copies the bits of the floats into words so that the comparison is bitwise; as floats, 0 and
    // -0 would compare equal and a NaN would differ from itself.
    std::vector<uint32_t> finding(count);
    std::memcpy(finding.data(), answer.data(), count * 4);
    // The fault must have reached the answer, or the steps below would have no wrong word to
    // explain.
    ASSERT_NE(finding, predicted) << c.what;

    Fp16LadderDeviceSteps steps;
    ASSERT_TRUE(runLadderDeviceSteps(rt, n, a, bt, {}, predicted, finding, static_cast<uint32_t*>(dA),
                                     static_cast<uint32_t*>(dBt), nullptr, steps)
                    .ok());
    EXPECT_TRUE(steps.ffma_ran);
    EXPECT_GT(steps.ffma_words, 0u);
    // The fault is in the tensor unit, so recomputing the wrong words on the FP32 units must land
    // within the bound. A nonzero count would move the blame to those units or the inputs.
    EXPECT_EQ(steps.ffma_outside, 0u);
    EXPECT_EQ(steps.sm_verdict, 1) << c.what;
    EXPECT_EQ(steps.wrong_sms, std::vector<uint32_t>{uint32_t(c.faulty)}) << c.what;
    // The faulty SM has to show up in both layouts; with errors in only one, the verdict would be
    // 4.
    EXPECT_GT(steps.layout_wrong[0], 0u);
    EXPECT_GT(steps.layout_wrong[1], 0u);
    EXPECT_EQ(steps.card_sms, 16);
    EXPECT_EQ(steps.sms_reached, 8);  // eight blocks per layout
    EXPECT_EQ(steps.unmapped_tiles, 0u);
    // Freed before the leak report, so anything still listed there was left behind by the calls
    // under test.
    for (void* p : {dA, dBt, dC}) rt.free(p);
    EXPECT_TRUE(machine.leakReport().empty());
  }
}

}  // namespace
}  // namespace xk::fp16_ladder_device_steps_test
