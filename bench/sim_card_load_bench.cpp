// A simulated card's lagged load (the power and heat its telemetry reads) over a busy record of
// thousands of spans, as a soak's card keeps it: asked once per time constant at a moment, and
// asked again at the same moment by the other readings of a sampler's tick on a held clock.
#include <benchmark/benchmark.h>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace {

using namespace xk;

constexpr uint64_t kMs = 1000000;

SimMachineSpec oneCard() {
  SimMachineSpec spec;
  spec.cards.push_back(simCardDefaults(Vendor::NVIDIA, 0));
  return spec;
}

// `asks` reads of each time constant at every moment; the moment moves on between rounds.
void runLaggedLoad(benchmark::State& state, int asks) {
  SimMachine machine(oneCard());
  SimCard& card = machine.card(0);
  const auto spans = static_cast<uint64_t>(state.range(0));
  // Spans of two loads with gaps between them, so that none merge.
  for (uint64_t i = 0; i < spans; ++i) card.noteBusy(i * 10 * kMs, i * 10 * kMs + 7 * kMs, i % 2 ? 1.0 : 0.5);
  uint64_t now = spans * 10 * kMs;
  for (auto _ : state) {
    for (int k = 0; k < asks; ++k) {
      benchmark::DoNotOptimize(card.busyResponse(now, 0.25));
      benchmark::DoNotOptimize(card.busyResponse(now, 20));
    }
    ++now;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * asks);
}
void BM_SimLaggedLoadOnce(benchmark::State& state) { runLaggedLoad(state, 1); }
void BM_SimLaggedLoadTwiceAMoment(benchmark::State& state) { runLaggedLoad(state, 2); }
BENCHMARK(BM_SimLaggedLoadOnce)->Arg(4096);
BENCHMARK(BM_SimLaggedLoadTwiceAMoment)->Arg(4096);

}  // namespace
