// Throughput of the simulated card's hot paths: a kernel twin over a grid (plain and with block
// barriers), the gemm step's fused multiply-add chains beside a plain vector loop of the same
// chains, a body that reads its cycle counter in a loop, the latency chase's cycle build, and a
// device round trip of copies.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <vector>

#include "bench/sim_bench_target.h"
#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "modules/compute/gemm_kernels.h"
#include "modules/silicon/silicon_kernels.h"

namespace {

using namespace xk;

struct FillArgs {
  uint32_t* out;
};
void fillTwin(KernelThread& t, const FillArgs& a) { a.out[t.globalX()] = static_cast<uint32_t>(t.globalX() * 3u); }
const KernelInfo kFill = makeKernel<FillArgs, fillTwin>("benchFill", nullptr);

void blockSumTwin(KernelThread& t, const FillArgs& a) {
  uint32_t* s = t.shared<uint32_t>();
  s[t.threadIdx.x] = a.out[t.globalX()];
  t.sync();
  for (uint32_t half = t.blockDim.x / 2; half > 0; half /= 2) {
    if (t.threadIdx.x < half) s[t.threadIdx.x] += s[t.threadIdx.x + half];
    t.sync();
  }
  if (t.threadIdx.x == 0) a.out[t.globalX()] = s[0];
}
const KernelInfo kBlockSum = makeKernel<FillArgs, blockSumTwin>("benchBlockSum", nullptr, KernelTraits{true, 0, 16 << 10});

void runGrid(benchmark::State& state, const KernelInfo& kernel, size_t shared) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> data(size_t{blocks} * 256);
  SimClock clock;
  SimKernelTarget target = bench::benchTarget(clock);
  LaunchShape shape{{blocks, 1, 1}, {256, 1, 1}, shared, nullptr};
  FillArgs args{data.data()};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kernel, shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * blocks * 256);
}

void BM_SimKernelPlain(benchmark::State& state) { runGrid(state, kFill, 0); }
void BM_SimKernelBarriers(benchmark::State& state) { runGrid(state, kBlockSum, 256 * sizeof(uint32_t)); }
BENCHMARK(BM_SimKernelPlain)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_SimKernelBarriers)->Arg(16)->Arg(256);

// The silicon step's counter-width body, one thread reading its cycle counter `reads` times: the
// cost of a read of the machine's clock as a kernel makes it.
void BM_SimCounterReads(benchmark::State& state) {
  const auto reads = static_cast<int32_t>(state.range(0));
  SimClock clock(25);
  SimKernelTarget target = bench::benchTarget(clock);
  uint64_t largest = 0;
  const CounterWidthArgs args{&largest, reads};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kCounterWidthKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * reads);
}
BENCHMARK(BM_SimCounterReads)->Arg(1 << 16);

// The latency chase's cycle build over a footprint of `lines` 128-byte lines: one thread a line,
// each placing its line's successor, as the silicon step launches it.
void BM_SimBuildCycle(benchmark::State& state) {
  const auto lines = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kThreads = 256;
  std::vector<uint32_t> words(size_t{lines} * kChaseLineWords);
  SimClock clock;
  SimKernelTarget target = bench::benchTarget(clock);
  const LaunchShape shape{{(lines + kThreads - 1) / kThreads, 1, 1}, {kThreads, 1, 1}, 0, nullptr};
  int32_t half_bits = 1;
  while ((uint64_t{1} << (2 * half_bits)) < lines) ++half_bits;
  const BuildCycleArgs args{words.data(), lines, half_bits, 0x5EED0000u};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kBuildCycleKernel, shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
}
// Lines of a 4 MiB footprint (its permutation twice its lines) and of a 12 MiB one (2.7 times).
BENCHMARK(BM_SimBuildCycle)->Arg(32768)->Arg(98304);

void BM_SimCopyRoundTrip(benchmark::State& state) {
  SimMachineSpec spec;
  spec.clock_scale = 1e6;  // modelled copy time is negligible: this measures the host work
  spec.cards.push_back(simCardDefaults(Vendor::NVIDIA, 0));
  spec.cards.back().vram_bytes = 64 << 20;
  SimMachine m(spec);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> host(bytes, 1);
  void* d = nullptr;
  rt.malloc(&d, bytes);
  for (auto _ : state) {
    rt.memcpy(d, host.data(), bytes, CopyKind::HostToDevice);
    rt.memcpy(host.data(), d, bytes, CopyKind::DeviceToHost);
  }
  rt.free(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes) * 2);
}
// The copies run on the simulated card's own thread: timed in real time.
BENCHMARK(BM_SimCopyRoundTrip)->Arg(4096)->Arg(4 << 20)->UseRealTime();

// A product of n x n matrices by one fused multiply-add chain per element (the gemm step's FP32 and
// FP64 products), its longest host work. At n = 1024 the elements of A that a chain reads lie 4 KiB
// apart and share a few of the host's cache sets: each step costs several times more than at 256.
template <typename T>
void runFmaChain(benchmark::State& state, const KernelInfo& kernel) {
  const int n = static_cast<int>(state.range(0));
  std::vector<T> a(size_t(n) * n, T(1.25)), b(size_t(n) * n, T(-0.5)), c(size_t(n) * n);
  SimClock clock;
  SimKernelTarget target = bench::benchTarget(clock);
  const LaunchShape shape = fmaGemmShape(n);
  GemmArgs<T, T> args{a.data(), b.data(), c.data(), n};
  for (auto _ : state) {
    std::string what;
    if (!runKernelGrid(kernel, shape, &args, target, &what)) {
      state.SkipWithError(what.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n * n * n);
}
void BM_SimFmaChainFp32(benchmark::State& state) { runFmaChain<float>(state, kFmaGemmFp32); }
void BM_SimFmaChainFp64(benchmark::State& state) { runFmaChain<double>(state, kFmaGemmFp64); }
// The blocks run on the runner's own threads: timed in real time.
BENCHMARK(BM_SimFmaChainFp32)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_SimFmaChainFp64)->Arg(256)->Arg(1024)->UseRealTime();

// The anchor of the chains: the same product as a plain vector loop on one thread, in the tiles
// of the chains' lane form (16 elements of C down a column times four columns, each a chain over k
// in A's order, the columns sharing A's vectors), with nothing of the simulated card around it.
template <typename V, typename T>
__attribute__((target("avx2,fma"))) void vectorChains(const T* a, const T* b, T* c, size_t n) {
  constexpr size_t kPer = sizeof(V) / sizeof(T), kVectors = 16 / kPer, kRows = 4;
  for (size_t j0 = 0; j0 < n; j0 += 16)
    for (size_t i = 0; i < n; i += 16)
      for (size_t j = j0; j < j0 + 16; j += kRows) {
        V acc[kRows][kVectors] = {};
        for (size_t k = 0; k < n; ++k) {
          V ak[kVectors];
          for (size_t v = 0; v < kVectors; ++v) {
            if constexpr (sizeof(T) == 4) ak[v] = _mm256_loadu_ps(a + i + v * kPer + k * n);
            else ak[v] = _mm256_loadu_pd(a + i + v * kPer + k * n);
          }
          for (size_t r = 0; r < kRows; ++r) {
            V bk;
            if constexpr (sizeof(T) == 4) bk = _mm256_set1_ps(b[k + (j + r) * n]);
            else bk = _mm256_set1_pd(b[k + (j + r) * n]);
            for (size_t v = 0; v < kVectors; ++v) {
              if constexpr (sizeof(T) == 4) acc[r][v] = _mm256_fmadd_ps(ak[v], bk, acc[r][v]);
              else acc[r][v] = _mm256_fmadd_pd(ak[v], bk, acc[r][v]);
            }
          }
        }
        for (size_t r = 0; r < kRows; ++r)
          for (size_t v = 0; v < kVectors; ++v) {
            if constexpr (sizeof(T) == 4) _mm256_storeu_ps(c + i + v * kPer + (j + r) * n, acc[r][v]);
            else _mm256_storeu_pd(c + i + v * kPer + (j + r) * n, acc[r][v]);
          }
      }
}
template <typename V, typename T>
void runVectorChains(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<T> a(n * n, T(1.25)), b(n * n, T(-0.5)), c(n * n);
  for (auto _ : state) {
    vectorChains<V, T>(a.data(), b.data(), c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * n * n));
}
void BM_VectorFmaChainFp32(benchmark::State& state) { runVectorChains<__m256, float>(state); }
void BM_VectorFmaChainFp64(benchmark::State& state) { runVectorChains<__m256d, double>(state); }
BENCHMARK(BM_VectorFmaChainFp32)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_VectorFmaChainFp64)->Arg(256)->Arg(1024)->UseRealTime();

}  // namespace
