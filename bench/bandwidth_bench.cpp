// The host side of the copy round trip (pattern, comparison, also against a made pattern) and one
// timed window on a simulated card (spin kernel twin, queued copies, events).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/gpu_owners.h"
#include "modules/transfer/copy_check.h"
#include "modules/transfer/timed_copy.h"

namespace {

using namespace xk;

void BM_WriteCopyPattern(benchmark::State& state) {
  std::vector<uint64_t> words(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    writeCopyPattern(words.data(), words.size());
    benchmark::DoNotOptimize(words.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(words.size() * 8));
}
BENCHMARK(BM_WriteCopyPattern)->Arg(1 << 20)->Arg(1 << 22);

void BM_CompareCopyWords(benchmark::State& state) {
  std::vector<uint64_t> words(static_cast<size_t>(state.range(0)));
  writeCopyPattern(words.data(), words.size());
  words[words.size() / 2] ^= 1;
  for (auto _ : state) {
    CopyCheck check = compareCopyWords(words.data(), words.size(), -1);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(words.size() * 8));
}
BENCHMARK(BM_CompareCopyWords)->Arg(1 << 20)->Arg(1 << 22);

// The peer round trip's comparison, against the pattern made once for every pair.
void BM_CompareCopyWordsWithPattern(benchmark::State& state) {
  const std::vector<uint64_t> pattern = copyPatternWords(static_cast<uint64_t>(state.range(0)));
  std::vector<uint64_t> words = pattern;
  words[words.size() / 2] ^= 1;
  for (auto _ : state) {
    CopyCheck check = compareCopyWords(words.data(), pattern.data(), words.size(), -1);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(words.size() * 8));
}
BENCHMARK(BM_CompareCopyWordsWithPattern)->Arg(1 << 20)->Arg(1 << 22);

void BM_SimulatedTimedWindow(benchmark::State& state) {
  SimMachineSpec spec;
  spec.clock_scale = 1000;
  spec.cards = {simCardDefaults(Vendor::NVIDIA, 0)};
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  rt.setDevice(0);
  const uint64_t bytes = static_cast<uint64_t>(state.range(0));
  DeviceBuffer<std::byte> device(rt);
  PinnedBuffer<std::byte> host(rt);
  PinnedBuffer<int32_t> latch(rt);
  StreamOwner stream(rt);
  EventOwner start(rt), stop(rt);
  void* device_latch = nullptr;
  if (device.allocate(bytes) || host.allocate(bytes, kHostAllocPortable) ||
      latch.allocate(1, kHostAllocPortable | kHostAllocMapped) ||
      rt.hostGetDevicePointer(&device_latch, latch.get(), 0) ||
      rt.streamCreateWithFlags(&stream.s, kStreamNonBlocking) || rt.eventCreate(&start.e) ||
      rt.eventCreate(&stop.e)) {
    state.SkipWithError("simulated card setup failed");
    return;
  }
  CopyLane lane{&rt, stream.s, start.e, stop.e, latch.get(), static_cast<int32_t*>(device_latch), 2520000ull * 1500};
  const CopyJob job{device.get(), host.get(), bytes, CopyKind::HostToDevice};
  for (auto _ : state) {
    Result<float> ms = timeWindow(lane, job, WindowPlan{1, 4}, {});
    if (!ms) {
      state.SkipWithError(ms.error().context.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes * 5));
}
// The copies run on the simulated card's own thread: real time, not this thread's CPU time, is what a
// window costs.
BENCHMARK(BM_SimulatedTimedWindow)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bandwidth step's copy back to the host on a card held as ranges: a cleared buffer copied into
// pinned memory the host wrote (so every page is the host's to give back), from two buffers in turn
// so that no copy repeats the one before.
void BM_SimulatedCopyBackOfZeros(benchmark::State& state) {
  SimMachineSpec spec;
  spec.clock_scale = 1000;
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.memory_ranges = true;
  spec.cards = {card};
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  rt.setDevice(0);
  const uint64_t bytes = static_cast<uint64_t>(state.range(0));
  DeviceBuffer<std::byte> first(rt), second(rt);
  PinnedBuffer<std::byte> host(rt);
  if (first.allocate(bytes) || second.allocate(bytes) || host.allocate(bytes, kHostAllocPortable) ||
      rt.memset(first.get(), 0, bytes) || rt.memset(second.get(), 0, bytes)) {
    state.SkipWithError("simulated card setup failed");
    return;
  }
  bool odd = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(host.get(), 0xEE, bytes);
    state.ResumeTiming();
    if (rt.memcpy(host.get(), odd ? first.get() : second.get(), bytes, CopyKind::DeviceToHost)) {
      state.SkipWithError("copy failed");
      break;
    }
    odd = !odd;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SimulatedCopyBackOfZeros)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
