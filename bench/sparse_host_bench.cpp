// The host half of the sparse check: every card waits for its tiles, their exact products and the
// packed lane words before the launch, and for the comparison of its first answer after it. Sized
// for a card of 128 SMs (32 blocks each).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "modules/silicon/sparse_check.h"

namespace {

constexpr uint64_t kSeed = 0x0123456789abcdefull;
constexpr int kBlocks = 128 * 32;

void BM_SparseTile(benchmark::State& state) {
  uint64_t block = 0;
  for (auto _ : state) benchmark::DoNotOptimize(xk::makeSparseTile(kSeed, block++ % kBlocks));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SparseTile);

void BM_SparseAnswer(benchmark::State& state) {
  const xk::SparseTile tile = xk::makeSparseTile(kSeed, 2);
  for (auto _ : state) benchmark::DoNotOptimize(xk::sparseAnswer(tile));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SparseAnswer);

void BM_PackSparseLanes(benchmark::State& state) {
  const xk::SparseTile tile = xk::makeSparseTile(kSeed, 1);
  const xk::SparseAnswer d = xk::sparseAnswer(tile);
  for (auto _ : state) benchmark::DoNotOptimize(xk::packSparseLanes(tile, d));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PackSparseLanes);

// Tile, product and packing of every block of the card, as the check does them before the launch.
void BM_SparseCardInputs(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint32_t> words;
    words.reserve(size_t(kBlocks) * 416);
    for (int b = 0; b < kBlocks; ++b) {
      const xk::SparseTile tile = xk::makeSparseTile(kSeed, uint64_t(b));
      const std::vector<uint32_t> lanes = xk::packSparseLanes(tile, xk::sparseAnswer(tile));
      words.insert(words.end(), lanes.begin(), lanes.end());
    }
    benchmark::DoNotOptimize(words.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}
BENCHMARK(BM_SparseCardInputs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first answers of every block, one word wrong and one unwritten.
void BM_CompareFirstAnswer(benchmark::State& state) {
  std::vector<int32_t> want(size_t(kBlocks) * 128);
  for (size_t i = 0; i < want.size(); ++i) want[i] = int32_t(i * 2654435761u);
  std::vector<int32_t> card = want;
  card[want.size() / 2] ^= 1;
  card.back() = 0x7F7F7F7F;
  for (auto _ : state) benchmark::DoNotOptimize(xk::compareFirstAnswer(card, want));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(want.size()));
}
BENCHMARK(BM_CompareFirstAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
