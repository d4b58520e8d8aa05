// The FP16 instruction models at the size of the exact FP16 check: each plan input is n^3 modelled
// products, and every card class's plan set waits for them.
#include <benchmark/benchmark.h>

#include <vector>

#include "modules/compute/fp16_inputs.h"
#include "modules/compute/fp16_models.h"
#include "modules/compute/freivalds.h"

namespace {

constexpr int kModelN = 1024;

void setTerms(benchmark::State& state) {
  state.counters["terms/s"] =
      benchmark::Counter(double(kModelN) * kModelN * kModelN * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Fp16Model(benchmark::State& state, const char* name, uint8_t family) {
  std::vector<uint16_t> a, b;
  xk::generateInputs(1, family, kModelN, 0, a, b);
  const xk::Fp16InstructionModel& model = *xk::findFp16Model(name);
  for (auto _ : state) benchmark::DoNotOptimize(xk::predictFp16Product(model, xk::kFp16Format, a, b, kModelN, nullptr));
  setTerms(state);
}
BENCHMARK_CAPTURE(BM_Fp16Model, ampere_ada_C1, "ampere_ada", 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp16Model, hopper_blackwell_C1, "hopper_blackwell", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp16Model, hopper_blackwell_C6, "hopper_blackwell", 6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A card class's whole plan set as a scaled soak builds it before its windows (C1, C2, C3 and C6 twice,
// one C4 input with its independent answer); the step waits for all of it.
void BM_Fp16PlanSet(benchmark::State& state, const char* name, bool with_accum) {
  for (auto _ : state) {
    xk::Fp16PlanSet set;
    benchmark::DoNotOptimize(xk::buildPlanSet(name, true, 2, 1, 1, false, set, with_accum));
    benchmark::DoNotOptimize(set.inputs.data());
  }
}
BENCHMARK_CAPTURE(BM_Fp16PlanSet, ampere_ada, "ampere_ada", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp16PlanSet, hopper_blackwell_accum, "hopper_blackwell", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExactC4Answer(benchmark::State& state) {
  std::vector<uint16_t> a, b;
  xk::generateInputs(1, 4, kModelN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::exactC4Answer(a, b, kModelN));
  setTerms(state);
}
BENCHMARK(BM_ExactC4Answer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreivaldsProbe(benchmark::State& state) {
  std::vector<uint16_t> a, b;
  xk::generateInputs(1, 4, kModelN, 0, a, b);
  std::vector<uint16_t> bt(a.size());
  for (int i = 0; i < kModelN; ++i)
    for (int j = 0; j < kModelN; ++j) bt[size_t(j) * kModelN + i] = b[size_t(i) * kModelN + j];
  const xk::FreivaldsSetup setup = xk::prepareFreivalds(a, bt, kModelN, xk::kFreivaldsPrime);
  const std::vector<float> answer = xk::exactC4Answer(a, b, kModelN);
  uint64_t seed = 0;
  for (auto _ : state) benchmark::DoNotOptimize(xk::freivaldsProbe(setup, answer, ++seed));
}
BENCHMARK(BM_FreivaldsProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
