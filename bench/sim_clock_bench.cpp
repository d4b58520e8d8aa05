// Reads of the simulated machine's clock, from one thread and from four at once (the cards of a
// machine reading it in their kernels' clock reads), while a hold stands as it does under a
// running kernel; beside them the anchor, the host's steady clock read under one shared mutex,
// which is how every read of the simulated clock went before it read without the lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "hal/sim/sim_clock.h"

namespace {

using namespace xk;

SimClock& benchClock() {
  static SimClock clock(1e3);
  static SimClockHold held(clock, uint64_t{1} << 62);
  return clock;
}

void BM_SimClockRead(benchmark::State& state) {
  SimClock& clock = benchClock();
  for (auto _ : state) benchmark::DoNotOptimize(clock.nowNs());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SimClockRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_LockedSteadyClockRead(benchmark::State& state) {
  static std::mutex mu;
  static uint64_t last = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    last = now > last ? now : last;
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LockedSteadyClockRead)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
