/*
 * Checks the card's sparse matrix multiply against answers computed on the host. For each block
 * makeSparseInputs draws a tile, multiplies it with sparseAnswer and packs inputs and answers into
 * per-lane words. runSparseCheck uploads those words, launches one 32-lane block per tile, then
 * reads back the card's mismatch count and its first answers, which compareFirstAnswer checks
 * again on the host. The inputs depend on the seed and block count alone, so callers can share
 * them through ExactAnswers.
 */
#include "modules/silicon/sparse_check.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "hal/runtime/gpu_kernel.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_answers.h"
#include "modules/common/philox.h"
#include "modules/gpu_owners.h"
#include "modules/silicon/sparse_kernel.h"

namespace xk {

namespace {

constexpr uint64_t kSparseKeyTag = 0x53505331ULL;  // "SPS1"
constexpr int kLanes = 32;
constexpr uint64_t kWantWordsPerBlock = kLanes * kSparseAnswerWords;

// Or'd into a tag that is a multiple of 256, so kind and value class do not overlap: class 1 has
// tag 512 and draws its index pairs under 514.
enum DrawKind : uint64_t { kDrawA = 0, kDrawB = 1, kDrawIndexPair = 2 };

// Each draw is a function of its coordinates, not of earlier draws, so a tile comes out the same
// whatever order tiles or values are made in.
struct TileDraws {
  uint64_t seed;
  uint64_t block;
  uint64_t tag;  // (value class + 1) * 256
  uint64_t next(DrawKind kind, uint64_t i) const {
    return philox4x64({i, block, tag | kind, 0}, {seed, kSparseKeyTag})[0];
  }
};

// Class 0 covers all of int8 (a low byte of 200 gives 72), class 1 covers 0 to 127, and the rest
// pick among seven values at the limits and around zero.
int8_t valueOfClass(uint64_t cls, uint64_t w) {
  static constexpr int8_t kExtremes[7] = {-128, -127, -1, 0, 1, 126, 127};
  switch (cls) {
    case 0: return static_cast<int8_t>(static_cast<int>(w & 0xFF) - 128);
    case 1: return static_cast<int8_t>(w & 0x7F);
    default: return kExtremes[w % 7];
  }
}

// The step through uint8_t stops sign extension: -1 must fill its own byte with 0xFF and not the
// bytes above it.
uint32_t packBytes(int8_t b0, int8_t b1, int8_t b2, int8_t b3) {
  return uint32_t{static_cast<uint8_t>(b0)} | uint32_t{static_cast<uint8_t>(b1)} << 8 |
         uint32_t{static_cast<uint8_t>(b2)} << 16 | uint32_t{static_cast<uint8_t>(b3)} << 24;
}

Error callError(GpuRuntime& rt, const char* call, int status) {
  return Error{FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status)};
}

void appendClause(std::string& evidence, const std::string& clause) {
  if (!evidence.empty()) evidence += "; ";
  evidence += clause;
}

}  // namespace

// Of every four columns in a row of A two are kept, so 64 columns shrink to 32 stored values with
// an index of 0 to 3 each. The value class follows the block number modulo 3, so three blocks in a
// row cover all classes.
SparseTile makeSparseTile(uint64_t seed, uint64_t block) {
  const uint64_t cls = block % 3;
  const TileDraws draws{seed, block, (cls + 1) * 256};
  // The six ways to keep two of four positions, lower one first; the two are distinct, so no
  // column is counted twice.
  static constexpr uint8_t kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  SparseTile tile;
  uint64_t value_draw = 0;
  for (int row = 0; row < 16; ++row) {
    for (int group = 0; group < 16; ++group) {
      const uint8_t(&pair)[2] = kPairs[draws.next(kDrawIndexPair, uint64_t(16 * row + group)) % 6];
      for (int e = 0; e < 2; ++e) {
        const int at = row * 32 + 2 * group + e;
        tile.indices[at] = pair[e];
        tile.values[at] = valueOfClass(cls, draws.next(kDrawA, value_draw++));
      }
    }
  }
  for (uint64_t i = 0; i < tile.b.size(); ++i) tile.b[i] = valueOfClass(cls, draws.next(kDrawB, i));
  return tile;
}

SparseAnswer sparseAnswer(const SparseTile& tile) {
  SparseAnswer d{};
  for (int r = 0; r < 16; ++r) {
    for (int n = 0; n < 8; ++n) {
      int32_t sum = 0;
      for (int pos = 0; pos < 32; ++pos) {
        // Recovers the full column from the stored position: position 5 is in group 2, so index 3
        // names row 11 of b. The sum cannot overflow, as 32 products of at most 16384 reach
        // 524288.
        const int k = 4 * (pos / 2) + tile.indices[r * 32 + pos];
        sum += int32_t{tile.values[r * 32 + pos]} * int32_t{tile.b[k * 8 + n]};
      }
      d[r * 8 + n] = sum;
    }
  }
  return d;
}

// Lays out each lane as words 0-3 for values of A, 4-7 for a column of B, 8 for the packed indices
// and 9-12 for the right answers. The kernel reads this same layout, so both must change together.
std::vector<uint32_t> packSparseLanes(const SparseTile& tile, const SparseAnswer& d) {
  std::vector<uint32_t> words(size_t{kLanes} * kSparseLaneWords);
  for (int lane = 0; lane < kLanes; ++lane) {
    const int q = lane / 4, t = lane % 4;
    uint32_t* w = &words[size_t(lane) * kSparseLaneWords];
    for (int j = 0; j < 4; ++j) {
      // For lane 13, q is 3 and t is 1; j = 3 then takes row 11, stored values 20 to 23.
      const int8_t* v = &tile.values[(q + 8 * (j % 2)) * 32 + 4 * t + 16 * (j / 2)];
      w[j] = packBytes(v[0], v[1], v[2], v[3]);
    }
    for (int j = 0; j < 4; ++j) {
      const int k = 4 * t + 16 * j;
      w[4 + j] = packBytes(tile.b[k * 8 + q], tile.b[(k + 1) * 8 + q], tile.b[(k + 2) * 8 + q],
                           tile.b[(k + 3) * 8 + q]);
    }
    // The lane's low bit picks row q or q + 8 and the next bit picks the half of that row; lane 13
    // takes the first 16 indices of row 11.
    const uint8_t* idx = &tile.indices[(q + 8 * (lane % 2)) * 32 + 16 * ((lane / 2) % 2)];
    uint32_t meta = 0;
    // Each group fills four bits, two per index: the pair 1 and 3 gives 1 | 3 << 2 = 13. Eight
    // groups fill the word exactly.
    for (int p = 0; p < 8; ++p) meta |= uint32_t(idx[2 * p] | idx[2 * p + 1] << 2) << (4 * p);
    w[8] = meta;
    // Each lane owns a two by two piece of the answer: lane 13 holds rows 3 and 11, columns 2 and
    // 3.
    w[9] = static_cast<uint32_t>(d[q * 8 + 2 * t]);
    w[10] = static_cast<uint32_t>(d[q * 8 + 2 * t + 1]);
    w[11] = static_cast<uint32_t>(d[(q + 8) * 8 + 2 * t]);
    w[12] = static_cast<uint32_t>(d[(q + 8) * 8 + 2 * t + 1]);
  }
  return words;
}

SparseComparison compareFirstAnswer(const std::vector<int32_t>& card, const std::vector<int32_t>& want) {
  SparseComparison c;
  c.words = want.size();
  for (size_t i = 0; i < want.size(); ++i) {
    // A card vector that is too short reads as unwritten for the missing words. Unwritten words
    // are counted apart and do not set first_wrong.
    const int32_t got = i < card.size() ? card[i] : static_cast<int32_t>(kUnwrittenWord32);
    if (static_cast<uint32_t>(got) == kUnwrittenWord32) {
      ++c.unwritten;
    } else if (got != want[i]) {
      if (c.wrong++ == 0) c.first_wrong = static_cast<int64_t>(i);
    }
  }
  return c;
}

SparseInputs makeSparseInputs(uint64_t seed, int blocks) {
  SparseInputs in;
  // A negative block count reserves nothing and skips the loop, giving empty inputs.
  in.words.reserve(size_t(std::max(0, blocks)) * kLanes * kSparseLaneWords);
  in.want.reserve(size_t(std::max(0, blocks)) * kWantWordsPerBlock);
  for (int b = 0; b < blocks; ++b) {
    const SparseTile tile = makeSparseTile(seed, uint64_t(b));
    const std::vector<uint32_t> lanes = packSparseLanes(tile, sparseAnswer(tile));
    in.words.insert(in.words.end(), lanes.begin(), lanes.end());
    // The answers are taken from the packed lanes, so they stand in block, lane, word order, which
    // is how the index of a wrong word is split up later.
    for (int lane = 0; lane < kLanes; ++lane)
      for (int i = 0; i < kSparseAnswerWords; ++i)
        in.want.push_back(static_cast<int32_t>(lanes[size_t(lane) * kSparseLaneWords + 9 + i]));
  }
  return in;
}

// Wrong answers are not an error here: they are left in mismatches and comparison for the caller
// to judge. A failed runtime call returns before either is set.
Result<Unit> runSparseCheck(GpuRuntime& rt, GpuModuleResult& slot, uint64_t& mismatches, SparseComparison& comparison,
                            int blocks, int iterations, uint64_t seed, const SparseInject& inject, ExactAnswers* shared) {
  const auto make = [&] { return std::make_shared<const SparseInputs>(makeSparseInputs(seed, blocks)); };
  // The key holds the seed and block count, which fix the inputs completely. Without a shared
  // store they are built for this call.
  const std::shared_ptr<const SparseInputs> inputs =
      shared ? shared->take<SparseInputs>(ExactAnswerKey{kSparseAnswerKind, seed, 0, 0, blocks}, make) : make();
  const std::vector<uint32_t>& words = inputs->words;
  const std::vector<int32_t>& want = inputs->want;

  DeviceBuffer<uint32_t> d_words(rt);
  DeviceBuffer<int32_t> d_first(rt);
  DeviceBuffer<unsigned long long> d_mism(rt);
  DeviceBuffer<uint32_t> d_hits(rt);
  if (int st = d_words.allocate(words.size())) return callError(rt, "d_words.allocate(words.size())", st);
  if (int st = d_first.allocate(want.size())) return callError(rt, "d_first.allocate(want.size())", st);
  if (int st = d_mism.allocate(1)) return callError(rt, "d_mism.allocate(1)", st);
  if (int st = d_hits.allocate(1)) return callError(rt, "d_hits.allocate(1)", st);
  if (int st = rt.memcpy(d_words.get(), words.data(), words.size() * sizeof(uint32_t), CopyKind::HostToDevice)) {
    return callError(rt, "cudaMemcpy(d_words.get(), words.data(), words.size() * sizeof(uint32_t), cudaMemcpyHostToDevice)",
                     st);
  }
  // Marks words the kernel does not store. Four 0x7F bytes read as 2139062143, far beyond any
  // possible answer, so a right answer is not mistaken for an unwritten one.
  if (int st = rt.memset(d_first.get(), kUnwrittenOutputByte, want.size() * sizeof(int32_t))) {
    return callError(rt, "cudaMemset(d_first.get(), 0x7F, want.size() * sizeof(int32_t))", st);
  }
  if (int st = rt.memset(d_mism.get(), 0, sizeof(unsigned long long))) {
    return callError(rt, "cudaMemset(d_mism.get(), 0, sizeof(unsigned long long))", st);
  }
  if (int st = rt.memset(d_hits.get(), 0, sizeof(unsigned))) {
    return callError(rt, "cudaMemset(d_hits.get(), 0, sizeof(unsigned))", st);
  }

  const SparseMmaArgs args{d_words.get(), d_first.get(), d_mism.get(), iterations,
                           static_cast<long long>(inject.block), inject.mask, d_hits.get()};
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(blocks), 1, 1};
  shape.block = Dim3{kLanes, 1, 1};
  const int launched = rt.launch(kSparseMmaKernel, shape, args);
  if (int st = rt.getLastError(); st != 0 || launched != 0) return callError(rt, "cudaGetLastError()", st ? st : launched);
  if (int st = rt.deviceSynchronize()) return callError(rt, "cudaDeviceSynchronize()", st);

  unsigned long long mism = 0;
  unsigned hits = 0;
  std::vector<int32_t> card(want.size(), static_cast<int32_t>(kUnwrittenWord32));
  if (int st = rt.memcpy(&mism, d_mism.get(), sizeof(mism), CopyKind::DeviceToHost)) {
    return callError(rt, "cudaMemcpy(&mism, d_mism.get(), sizeof(mism), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(&hits, d_hits.get(), sizeof(hits), CopyKind::DeviceToHost)) {
    return callError(rt, "cudaMemcpy(&hits, d_hits.get(), sizeof(hits), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(card.data(), d_first.get(), card.size() * sizeof(int32_t), CopyKind::DeviceToHost)) {
    return callError(rt, "cudaMemcpy(card.data(), d_first.get(), card.size() * sizeof(int32_t), cudaMemcpyDeviceToHost)",
                     st);
  }

  comparison = compareFirstAnswer(card, want);
  mismatches = mism;
  MetricMap& m = slot.metrics;
  setMetricIf(m, metric::sparsity_warps_count, true, Measurement(double(blocks)));
  setMetricIf(m, metric::sparsity_iterations_count, true, Measurement(double(iterations)));
  setMetricIf(m, metric::sparsity_mma_operations_count, true, Measurement(double(blocks) * double(iterations)));
  setMetricIf(m, metric::sparsity_mismatches_count, true, Measurement(double(mism)));
  setMetricIf(m, metric::sparsity_first_answer_words_count, true, Measurement(double(comparison.words)));
  setMetricIf(m, metric::sparsity_first_answer_wrong_words_count, true, Measurement(double(comparison.wrong)));
  setMetricIf(m, metric::sparsity_first_answer_unwritten_words_count, true, Measurement(double(comparison.unwritten)));

  if (comparison.first_wrong >= 0) {
    // With four answer words per lane a block has 128, so index 1077 is block 8, lane 13, word 1.
    const uint64_t w = static_cast<uint64_t>(comparison.first_wrong);
    char clause[160];
    std::snprintf(clause, sizeof clause, "first wrong word: block %zu, lane %zu, word %zu: card 0x%08x, right 0x%08x",
                  size_t(w / kWantWordsPerBlock), size_t((w / kSparseAnswerWords) % kLanes),
                  size_t(w % kSparseAnswerWords), static_cast<uint32_t>(card[w]), static_cast<uint32_t>(want[w]));
    appendClause(slot.evidence, clause);
  }
  if (hits != 0) {
    setMetricIf(m, metric::sparsity_injected_flag, true, Measurement(1.0));
    char banner[400];
    std::snprintf(banner, sizeof banner,
                  "%slane 0 of block %lld XOR'd its first accumulator word with 0x%x in each of %d iteration(s) before "
                  "the store and the comparison (%s)",
                  kSelfTestBanner, static_cast<long long>(inject.block), inject.mask, iterations,
                  kSparseInjectVariable);
    // The banner goes in front of the mismatch clause, so a reader learns of the injection before
    // seeing the wrong word it may have caused.
    slot.evidence = slot.evidence.empty() ? std::string(banner) : std::string(banner) + "; " + slot.evidence;
  } else if (inject.block >= 0) {
    std::fprintf(stderr,
                 "%s names block %lld, and the check ran %d block(s) on GPU %d -- nothing was injected, so a clean "
                 "result below proves nothing about the detector.\n",
                 kSparseInjectVariable, static_cast<long long>(inject.block), blocks, slot.gpu_index);
  }
  return Unit{};
}

}  // namespace xk
