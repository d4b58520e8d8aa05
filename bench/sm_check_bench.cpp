// The per-SM check: the host's words of its three chains, and one launch of the kernel on a
// simulated card of 8 SMs (16 blocks of 128 threads per SM), per chain length.
#include <benchmark/benchmark.h>

#include "hal/sim/sim_runtime.h"
#include "modules/gpu_owners.h"
#include "modules/common/sm_check_kernel.h"

namespace {

using namespace xk;

void BM_SmCheckHostWords(benchmark::State& state) {
  const auto n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // Three chains of n steps are computed per pass but counted as n items, so the rate is in
    // steps of the whole set: Arg(4096) counts 4096 items, not 12288.
    benchmark::DoNotOptimize(expectedIntegerChainWord(n));
    benchmark::DoNotOptimize(expectedFmaChainWord(n));
    benchmark::DoNotOptimize(roundChainWord(n, -1, 0));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SmCheckHostWords)->Arg(4096)->Arg(65536);

void BM_SmCheckSimulatedLaunch(benchmark::State& state) {
  SimMachineSpec spec;
  spec.clock_scale = 1000;
  spec.cards = {simCardDefaults(Vendor::NVIDIA, 0)};
  // This 8 has to agree with sm_slots, with the block count of the launch and with the spacing of
  // the counter pointers below.
  spec.cards[0].sm_count = 8;
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  const auto n = static_cast<int32_t>(state.range(0));
  DeviceBuffer<uint32_t> counters(rt);
  if (counters.allocate(32) != 0) {
    state.SkipWithError("no device memory");
    return;
  }
  // The expected words are worked out before the loop, so their host cost stays out of the launch
  // time.
  SmCheckArgs args{};
  args.expected_integer = expectedIntegerChainWord(n);
  args.expected_fma = expectedFmaChainWord(n);
  args.iterations = n;
  // One allocation of 32 words is divided by hand: exec starts at word 0, fail at 8, hits at 16,
  // and the round's pointers at 17, 25, 26 and 27. More SMs would make these ranges overlap.
  args.exec = counters.get();
  args.fail = counters.get() + 8;
  args.sm_slots = 8;
  args.hits = counters.get() + 16;
  args.round = SmCheckRound{roundChainWord(n, -1, 0), counters.get() + 17, 0, 0, counters.get() + 25,
                            counters.get() + 26, counters.get() + 27};
  for (auto _ : state) {
    launchSmCheck(rt, 8 * kSmCheckBlocksPerSm, kSmCheckBlockThreads, args);
    // Waiting inside the loop makes the timed pass cover the kernel's work and not just its
    // submission.
    if (rt.deviceSynchronize() != 0) state.SkipWithError("launch failed");
  }
  state.SetItemsProcessed(state.iterations() * int64_t{8} * kSmCheckBlocksPerSm * kSmCheckBlockThreads * n);
}
BENCHMARK(BM_SmCheckSimulatedLaunch)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
