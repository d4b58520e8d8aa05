// The host answers of the bit-exact checks at the size a gemm run uses: every run waits for them.
#include <benchmark/benchmark.h>

#include <vector>

#include "modules/compute/exact_operands.h"

namespace {

constexpr int kN = 1024;

void setFlops(benchmark::State& state) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kN * kN * kN * 1e-9 * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_HostAnswerInt8(benchmark::State& state) {
  std::vector<int8_t> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::int8, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerInt8(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerInt8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostAnswerFp32(benchmark::State& state) {
  std::vector<float> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::fp32, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerFp32(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerFp32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostAnswerFp64(benchmark::State& state) {
  std::vector<double> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::fp64, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerFp64(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerFp64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExactOperandsFp32(benchmark::State& state) {
  std::vector<float> a, b;
  for (auto _ : state) {
    xk::generateExactOperands(1, xk::ExactFormat::fp32, 1, kN, 0, a, b);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kN * kN);
}
BENCHMARK(BM_ExactOperandsFp32)->Unit(benchmark::kMillisecond);

}  // namespace
