// The host answers of the bit-exact checks at the size a gemm run uses: every run waits for them.
// Beside them, in the same run and on as many threads: the processor's fused multiply-add peak (a
// plain vector loop of independent chains) and OpenBLAS's sgemm and dgemm of the same operands.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "modules/compute/exact_operands.h"
#include "modules/compute/row_pool.h"

#ifdef XK_BENCH_OPENBLAS
#include <cblas.h>
#endif

namespace {

constexpr int kN = 1024;

// The threads the answers use when nobody bounds them.
int exactAnswerThreads() { return std::min(8, xk::allHostCpus()); }

void setFlops(benchmark::State& state) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * kN * kN * kN * 1e-9 * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Drawing both operands of one input: every exact check's call draws them before its answer.
void BM_GenerateExactOperandsFp64(benchmark::State& state) {
  std::vector<double> a, b;
  uint32_t input = 0;
  for (auto _ : state) {
    xk::generateExactOperands(1, xk::ExactFormat::fp64, 1, kN, input++, a, b);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_GenerateExactOperandsFp64)->Unit(benchmark::kMillisecond);

void BM_HostAnswerInt8(benchmark::State& state) {
  std::vector<int8_t> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::int8, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerInt8(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerInt8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostAnswerFp32(benchmark::State& state) {
  std::vector<float> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::fp32, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerFp32(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerFp32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostAnswerFp64(benchmark::State& state) {
  std::vector<double> a, b;
  xk::generateExactOperands(1, xk::ExactFormat::fp64, 1, kN, 0, a, b);
  for (auto _ : state) benchmark::DoNotOptimize(xk::hostAnswerFp64(a, b, kN));
  setFlops(state);
}
BENCHMARK(BM_HostAnswerFp64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten independent vector chains per thread: enough to cover the instruction's latency on two
// pipes, so the loop runs at the processor's fused multiply-add rate.
template <typename V, V (*Fma)(V, V, V), V (*Splat)(double)>
__attribute__((target("avx2,fma"))) void fmaPeakLoop(long steps, V* out) {
  V acc[10];
  for (int i = 0; i < 10; ++i) acc[i] = Splat(i * 0.001);
  const V x = Splat(0.999999), y = Splat(1e-7);
  for (long s = 0; s < steps; ++s)
    for (int i = 0; i < 10; ++i) acc[i] = Fma(acc[i], x, y);
  for (int i = 1; i < 10; ++i) acc[0] = Fma(acc[0], x, acc[i]);
  *out = acc[0];
}
__attribute__((target("avx2,fma"))) __m256 fmaPs(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
__attribute__((target("avx2,fma"))) __m256d fmaPd(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }
__attribute__((target("avx2,fma"))) __m256 splatPs(double v) { return _mm256_set1_ps(float(v)); }
__attribute__((target("avx2,fma"))) __m256d splatPd(double v) { return _mm256_set1_pd(v); }

template <typename V, V (*Fma)(V, V, V), V (*Splat)(double), int kLanes>
void runFmaPeak(benchmark::State& state) {
  constexpr long kSteps = 2000000;
  const int threads = exactAnswerThreads();
  for (auto _ : state) {
    xk::splitRows(threads, threads, xk::startPlainThread, [&](int lo, int hi) {
      for (int t = lo; t < hi; ++t) {
        V out;
        fmaPeakLoop<V, Fma, Splat>(kSteps, &out);
        benchmark::DoNotOptimize(out);
      }
    });
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 10 * kLanes * kSteps * threads * 1e-9 * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}
void BM_HostFmaPeakFp32(benchmark::State& state) { runFmaPeak<__m256, fmaPs, splatPs, 8>(state); }
void BM_HostFmaPeakFp64(benchmark::State& state) { runFmaPeak<__m256d, fmaPd, splatPd, 4>(state); }
BENCHMARK(BM_HostFmaPeakFp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFmaPeakFp64)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef XK_BENCH_OPENBLAS
void BM_OpenBlasSgemm(benchmark::State& state) {
  std::vector<float> a, b, c(size_t(kN) * kN);
  xk::generateExactOperands(1, xk::ExactFormat::fp32, 1, kN, 0, a, b);
  openblas_set_num_threads(exactAnswerThreads());
  for (auto _ : state) {
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, kN, kN, kN, 1.0f, a.data(), kN, b.data(), kN, 0.0f,
                c.data(), kN);
    benchmark::DoNotOptimize(c.data());
  }
  setFlops(state);
}
BENCHMARK(BM_OpenBlasSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenBlasDgemm(benchmark::State& state) {
  std::vector<double> a, b, c(size_t(kN) * kN);
  xk::generateExactOperands(1, xk::ExactFormat::fp64, 1, kN, 0, a, b);
  openblas_set_num_threads(exactAnswerThreads());
  for (auto _ : state) {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, kN, kN, kN, 1.0, a.data(), kN, b.data(), kN, 0.0,
                c.data(), kN);
    benchmark::DoNotOptimize(c.data());
  }
  setFlops(state);
}
BENCHMARK(BM_OpenBlasDgemm)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_ExactOperandsFp32(benchmark::State& state) {
  std::vector<float> a, b;
  for (auto _ : state) {
    xk::generateExactOperands(1, xk::ExactFormat::fp32, 1, kN, 0, a, b);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kN * kN);
}
BENCHMARK(BM_ExactOperandsFp32)->Unit(benchmark::kMillisecond);

}  // namespace
