// The host's parts of the FP16 ladder at the size of the exact FP16 check: the word-by-word
// recomputation of a finding through groupStep, and the exact judgement of the FP32 units'
// answers against Higham's bound, each at its limit of 4096 wrong words.
#include <benchmark/benchmark.h>

#include <bit>
#include <vector>

#include "modules/compute/fp16_finding_ladder.h"
#include "modules/compute/fp16_inputs.h"
#include "modules/compute/fp16_ladder_device_steps.h"

namespace {

constexpr int kN = 1024;
constexpr int kWords = 4096;

struct Input {
  std::vector<uint16_t> a, bt;
};
Input inputOf(uint8_t family) {
  Input in;
  std::vector<uint16_t> b;
  xk::generateInputs(1, family, kN, 0, in.a, b);
  in.bt.resize(b.size());
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) in.bt[size_t(j) * kN + i] = b[size_t(i) * kN + j];
  return in;
}

void BM_RecomputeFp16WrongWords(benchmark::State& state) {
  const Input in = inputOf(1);
  // Every word of the first four rows is wrong against an answer of zeros; the recomputation
  // stops at 4096 of them and finds the host's answer wrong there, as it should.
  const std::vector<uint32_t> answer(size_t(kN) * kN, 0), card(size_t(kN) * kN, 1);
  const xk::Fp16InstructionModel& model = *xk::findFp16Model("ampere_ada");
  for (auto _ : state) {
    xk::Fp16FindingLadder ladder;
    benchmark::DoNotOptimize(xk::recomputeFp16WrongWords(model, in.a, in.bt, {}, answer, card, kN, ladder));
  }
  state.counters["words/s"] = benchmark::Counter(double(kWords) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecomputeFp16WrongWords)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgeFfmaWord(benchmark::State& state) {
  const Input in = inputOf(3);
  for (auto _ : state) {
    for (int w = 0; w < kWords; ++w) {
      const size_t row = size_t(w) % kN, column = size_t(w) / kN;
      benchmark::DoNotOptimize(xk::judgeFfmaWord(std::bit_cast<uint32_t>(1.0f), &in.a[row * kN], &in.bt[column * kN], kN, 0));
    }
  }
  state.counters["words/s"] = benchmark::Counter(double(kWords) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JudgeFfmaWord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
