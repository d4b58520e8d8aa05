// Throughput of the all-reduce check's operand and comparison kernels on the simulated card: the
// host's share of every all-reduce a whole run makes on simulated cards.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/sim_bench_target.h"
#include "hal/sim/sim_kernel_runner.h"
#include "modules/transfer/allreduce_kernels.h"

namespace {

using namespace xk;

struct Message {
  explicit Message(uint64_t n) : input(n), answer(n), n(n) {}
  std::vector<float> input;
  std::vector<float> answer;
  uint64_t n;
  NcclCounts counts{};
};

const LaunchShape kShape{{kAllReduceBlocks, 1, 1}, {kAllReduceThreads, 1, 1}, 0, nullptr};

void BM_AllReduceOperands(benchmark::State& state) {
  Message m(static_cast<uint64_t>(state.range(0)));
  SimClock clock;
  const SimKernelTarget t = bench::benchTarget(clock);
  const OperandArgs args{m.input.data(), m.answer.data(), m.n, 0, 0, &m.counts};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kOperandKernel, kShape, &args, t, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The answer holds the two-card sum, so every element takes the full comparison.
void BM_AllReduceCompare(benchmark::State& state) {
  Message m(static_cast<uint64_t>(state.range(0)));
  for (uint64_t i = 0; i < m.n; ++i) {
    m.input[i] = operandValue(0, 0, i);
    m.answer[i] = expectedAllReduceSum(0, 2, i);
  }
  SimClock clock;
  const SimKernelTarget t = bench::benchTarget(clock);
  const CompareArgs args{m.input.data(), m.answer.data(), m.n, 0, 2, 0, &m.counts};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kCompareKernel, kShape, &args, t, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A 4 MiB message and the check's own 64 MiB one.
BENCHMARK(BM_AllReduceOperands)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllReduceCompare)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
