// The simulated chase's walk over a staircase cycle (one load per 128-byte line, a pseudo-random
// cycle through the footprint), one lap plus the timed loads: one load at a time (walkChain, how
// the chase walked before) beside the interleaved segments (walkChainInterleaved), at a footprint
// inside the host's caches and at the card's largest, four times its L2.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "modules/silicon/chain_walk.h"
#include "modules/silicon/latency_staircase.h"
#include "modules/silicon/silicon_kernels.h"

namespace {

using namespace xk;

constexpr uint64_t kTimedLoads = 16384;

// The cycle the staircase builds over `lines` lines, built once per size.
const std::vector<uint32_t>& cycle(uint32_t lines) {
  static std::map<uint32_t, std::unique_ptr<std::vector<uint32_t>>> made;
  auto& slot = made[lines];
  if (!slot) {
    slot = std::make_unique<std::vector<uint32_t>>(uint64_t{lines} * kChaseLineWords);
    const int32_t half = chaseHalfBits(lines);
    for (uint32_t i = 0; i < lines; ++i) {
      const uint32_t p = chasePermute(i, lines, half, 0x5EED0000u);
      const uint32_t q = chasePermute((i + 1) % lines, lines, half, 0x5EED0000u);
      (*slot)[uint64_t{kChaseLineWords} * p] = kChaseLineWords * q;
    }
  }
  return *slot;
}

void BM_ChaseWalkOneAtATime(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t>& words = cycle(lines);
  for (auto _ : state) benchmark::DoNotOptimize(walkChain(words.data(), words.size(), 0, lines + kTimedLoads));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (lines + kTimedLoads)));
}
BENCHMARK(BM_ChaseWalkOneAtATime)->Arg(1 << 14)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

void BM_ChaseWalkInterleaved(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t>& words = cycle(lines);
  for (auto _ : state) {
    benchmark::DoNotOptimize(walkChainInterleaved(words.data(), words.size(), 0, lines + kTimedLoads));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (lines + kTimedLoads)));
}
BENCHMARK(BM_ChaseWalkInterleaved)->Arg(1 << 14)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

}  // namespace
