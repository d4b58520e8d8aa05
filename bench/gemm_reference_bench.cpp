// The host references of the gemm step's tolerance walk: the product in double at the walk's
// default size, computed once per card, and the measures every product of the walk is judged by.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "modules/compute/gemm_reference.h"

namespace {

constexpr int kReferenceN = 1024;

void BM_ReferenceGemmInDouble(benchmark::State& state) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> a(size_t(kReferenceN) * kReferenceN), b(size_t(kReferenceN) * kReferenceN);
  for (float& v : a) v = value(gen);
  for (float& v : b) v = value(gen);
  std::vector<double> r;
  for (auto _ : state) {
    xk::referenceGemmInDouble(a, b, r, kReferenceN);
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * kReferenceN * kReferenceN * kReferenceN * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceGemmInDouble)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResemblesAndPeakError(benchmark::State& state) {
  std::vector<float> out(size_t(kReferenceN) * kReferenceN, 0.5f);
  std::vector<double> r(out.size(), 0.5000001);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xk::resemblesReference(out, r));
    benchmark::DoNotOptimize(xk::peakRelativeError(out, r));
  }
}
BENCHMARK(BM_ResemblesAndPeakError)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
