// Cost of one switch between two of the simulated card's fibers (sim_fiber.h): a block whose threads
// meet at every warp collective switches twice per lane and collective.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "hal/sim/sim_fiber.h"

namespace {

using namespace xk;

constexpr size_t kStackBytes = 64 << 10;

struct Pair {
  FiberContext main, fiber;
  std::unique_ptr<std::byte[]> stack = std::make_unique<std::byte[]>(kStackBytes);
  bool stop = false;
  uint64_t rounds = 0;
  int divisions = 0;  // floating-point work the fiber leaves in flight at each switch
  double value = 1.0;
};
Pair* g_pair = nullptr;

void echoEntry() {
  Pair& p = *g_pair;
  fiberStarted(p.main);
  while (!p.stop) {
    ++p.rounds;
    double v = p.value;
    for (int i = 0; i < p.divisions; ++i) v = v / 1.0000001 + 1e-9;
    p.value = v;
    fiberSwitch(p.fiber, p.main);
  }
  fiberSwitch(p.fiber, p.main, true);
}

// Items: switches (there and back is two). The argument: divisions the fiber computes before each
// switch back, as a thread's arithmetic before the warp collective it waits at.
void BM_SimFiberSwitch(benchmark::State& state) {
  Pair p;
  p.divisions = static_cast<int>(state.range(0));
  g_pair = &p;
  fiberInit(p.fiber, p.stack.get(), kStackBytes, &echoEntry);
  for (auto _ : state) fiberSwitch(p.main, p.fiber);
  p.stop = true;
  fiberSwitch(p.main, p.fiber);
  g_pair = nullptr;
  benchmark::DoNotOptimize(p.rounds);
  benchmark::DoNotOptimize(p.value);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_SimFiberSwitch)->Arg(0)->Arg(4);

}  // namespace
