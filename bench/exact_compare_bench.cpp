// The comparisons of an exact run at n = 1024: every call's answer is compared with the right
// answer and, from the second call of an input on, with the first answer; each comparison is
// proven first on a planted difference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "modules/compute/exact_run.h"

namespace {

constexpr size_t kCount = size_t{1024} * 1024;

std::vector<uint32_t> answer(uint32_t salt) {
  std::vector<uint32_t> v(kCount);
  for (size_t i = 0; i < kCount; ++i) v[i] = static_cast<uint32_t>(i * 2654435761u) ^ salt;
  return v;
}

void BM_CompareWithRight(benchmark::State& state) {
  const std::vector<uint32_t> right = answer(0);
  std::vector<uint32_t> card = right;
  card[12345] ^= 1;
  for (auto _ : state) {
    xk::ExactRunStats stats;
    benchmark::DoNotOptimize(xk::compareWithRight(card, right, stats));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
}
BENCHMARK(BM_CompareWithRight)->Unit(benchmark::kMicrosecond);

void BM_CountRepeatDifferences(benchmark::State& state) {
  const std::vector<uint32_t> first = answer(0), later = answer(1);
  for (auto _ : state) benchmark::DoNotOptimize(xk::countRepeatDifferences(later, first));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
}
BENCHMARK(BM_CountRepeatDifferences)->Unit(benchmark::kMicrosecond);

void BM_PlantProbe(benchmark::State& state) {
  const std::vector<uint32_t> right = answer(0);
  for (auto _ : state) benchmark::DoNotOptimize(xk::plantProbe(xk::ExactFormat::int8, right, right));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
}
BENCHMARK(BM_PlantProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
