// The on-card half of the `sparse` step: one seeded 2:4-sparse INT8 tile per thread block, its
// exact product worked out on the host, every lane's registers packed with its right answer, the
// kernel's own count of lane-iterations that came out wrong, and a host comparison of the answer
// the kernel stored in its first iteration.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/sparse_inject.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

class ExactAnswers;

// One block's operands. A is 16 x 64 with two of every four columns kept: `values` holds the kept
// elements of each row (16 x 32, row-major; group g of a row at positions 2g and 2g + 1) and
// `indices` the column of each within its group (0..3, the two of a group distinct and ascending).
// B is 64 x 8, row-major.
struct SparseTile {
  std::array<int8_t, 16 * 32> values{};
  std::array<uint8_t, 16 * 32> indices{};
  std::array<int8_t, 64 * 8> b{};
};

// The right answer D = A x B of a tile: 16 x 8, row-major, exact in 32 bits (|D| <= 2^19).
using SparseAnswer = std::array<int32_t, 16 * 8>;

struct SparseComparison {
  uint64_t words = 0;      // words compared
  uint64_t wrong = 0;      // written and unlike the right answer
  uint64_t unwritten = 0;  // still the unwritten marker
  int64_t first_wrong = -1;
};

// The tile of block `block`: drawn from Philox4x64-10 with key {seed, "SPS1"}; value class
// block mod 3 (full signed range, 0..127, the range's extremes).
SparseTile makeSparseTile(uint64_t seed, uint64_t block);

SparseAnswer sparseAnswer(const SparseTile& tile);

// The block's 32 lanes of 13 words: each lane's A, B and metadata registers as the sparse
// instruction reads them, then its four right answer words.
std::vector<uint32_t> packSparseLanes(const SparseTile& tile, const SparseAnswer& d);

// `card` against `want`, word by word in order.
SparseComparison compareFirstAnswer(const std::vector<int32_t>& card, const std::vector<int32_t>& want);

// The lanes of `blocks` blocks' tiles (packSparseLanes, block after block) and the right answer
// words among them, in the order the kernel stores them.
struct SparseInputs {
  std::vector<uint32_t> words;
  std::vector<int32_t> want;
};
SparseInputs makeSparseInputs(uint64_t seed, int blocks);

// The check on the calling thread's current device: records its metrics and evidence on `slot`
// and hands back the kernel's mismatch count and the comparison. A failed runtime call records
// nothing and answers its error. With `shared`, the cards of a step that run as many blocks take
// the inputs made once for them all (the seed is the step's).
Result<Unit> runSparseCheck(GpuRuntime& rt, GpuModuleResult& slot, uint64_t& mismatches, SparseComparison& comparison,
                            int blocks, int iterations, uint64_t seed, const SparseInject& inject,
                            ExactAnswers* shared = nullptr);

}  // namespace xk
