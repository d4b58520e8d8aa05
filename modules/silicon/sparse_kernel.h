// The sparse tensor check's kernel: one warp per thread block, each lane holding its registers of
// one 2:4-sparse INT8 tile (A's kept values and metadata, B) and its four right answer words. Every
// iteration issues the sparse matrix instruction with a zero accumulator and compares the four
// result words with the right ones; iteration 0 also stores them. Lanes meet only in the mismatch
// counter (lane-iterations that differed) and the injection hit counter.
#pragma once

#include <cstdint>

#include "hal/runtime/kernel_source.h"

namespace xk {

// Lane words per lane: A (0..3), B (4..7), metadata (8), right answer (9..12).
inline constexpr int kSparseLaneWords = 13;
inline constexpr int kSparseAnswerWords = 4;

struct SparseMmaArgs {
  const uint32_t* words;               // kSparseLaneWords per lane, lanes of all blocks back to back
  int32_t* first;                      // kSparseAnswerWords per lane: the answer of iteration 0
  unsigned long long* mismatches;      // lane-iterations whose answer differed
  int32_t iterations;
  long long inject_block;              // negative: no lane injects
  uint32_t inject_mask;
  uint32_t* hits;                      // 1 from the injecting lane when it ran an iteration
};

template <class Thread>
XK_HD void sparseMmaBody(Thread& t, const SparseMmaArgs& a) {
  const uint64_t lane = t.threadIdx.x;
  const uint64_t global = uint64_t{t.blockIdx.x} * 32u + lane;
  const uint32_t* w = a.words + global * kSparseLaneWords;
  const uint32_t av[4] = {w[0], w[1], w[2], w[3]};
  const uint32_t bv[4] = {w[4], w[5], w[6], w[7]};
  const uint32_t meta = w[8];
  const int32_t want[4] = {static_cast<int32_t>(w[9]), static_cast<int32_t>(w[10]), static_cast<int32_t>(w[11]),
                           static_cast<int32_t>(w[12])};
  const int32_t zero[4] = {0, 0, 0, 0};
  const bool injector = lane == 0 && static_cast<long long>(t.blockIdx.x) == a.inject_block;
  unsigned long long wrong = 0;
  for (int32_t it = 0; it < a.iterations; ++it) {
    int32_t d[4];
    t.mma_sp_m16n8k64_s8(d, av, bv, zero, meta, true);
    if (injector) d[0] ^= static_cast<int32_t>(a.inject_mask);
    if (it == 0) {
      for (int i = 0; i < kSparseAnswerWords; ++i) a.first[global * kSparseAnswerWords + i] = d[i];
    }
    if (d[0] != want[0] || d[1] != want[1] || d[2] != want[2] || d[3] != want[3]) ++wrong;
  }
  if (wrong != 0) t.atomicAdd(a.mismatches, wrong);
  if (injector && a.iterations >= 1) t.atomicAdd(a.hits, 1u);
}

extern const KernelInfo kSparseMmaKernel;

}  // namespace xk
