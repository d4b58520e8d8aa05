// Throughput of the simulated card's matrix instructions on the host: one warp's instruction
// from its lanes' registers (gather, fold, scatter), the model's long fold as the wgmma twin
// runs it, and an FP16 m16n8k16 product of 128 x 128 through the kernel runner (lanes meeting at
// each instruction).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/sim_tile_gemm.h"
#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_mma.h"
#include "hal/sim/sim_mma_model.h"

namespace {

using namespace xk;

// Random finite f16 words of moderate size (exponents near 1.0), as GEMM operands are.
uint32_t halfWord(std::mt19937& rng) { return (rng() & 0x83FFu) | (0x3400u + (rng() % 4) * 0x400u); }
// Four finite e4m3 bytes between 1/2 and 2 in magnitude.
uint32_t fp8Word(std::mt19937& rng) { return (static_cast<uint32_t>(rng()) & 0x8F8F8F8Fu) | 0x30303030u; }
// A register of operand elements of the instruction's format.
uint32_t operandWord(MmaKind kind, std::mt19937& rng) {
  if (kind == MmaKind::kM16n8k32E4m3) return fp8Word(rng);
  return halfWord(rng) | halfWord(rng) << 16;
}

void BM_SimMmaInstruction(benchmark::State& state) {
  const auto kind = static_cast<MmaKind>(state.range(0));
  const int cc = static_cast<int>(state.range(1));
  std::mt19937 rng(1);
  uint32_t a[32][16], b[32][8];
  float c[32][4], d[32][4];
  SimMmaLane lanes[32];
  for (int lane = 0; lane < 32; ++lane) {
    for (uint32_t& w : a[lane]) w = operandWord(kind, rng);
    for (uint32_t& w : b[lane]) w = operandWord(kind, rng);
    for (float& x : c[lane]) x = static_cast<float>(rng() % 1000) / 7.0f;
    lanes[lane] = SimMmaLane{a[lane], b[lane], c[lane], d[lane], 0};
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(simMma(kind, false, lanes, cc));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(simMmaName(kind));
}
BENCHMARK(BM_SimMmaInstruction)
    ->Args({static_cast<int>(MmaKind::kM16n8k16F16), 86})
    ->Args({static_cast<int>(MmaKind::kM16n8k16F16), 90})
    ->Args({static_cast<int>(MmaKind::kM16n8k8Tf32), 86})
    ->Args({static_cast<int>(MmaKind::kM16n8k32E4m3), 89})
    ->Args({static_cast<int>(MmaKind::kM16n8k32S8), 86});

void BM_SimMmaDotLong(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  std::mt19937 rng(2);
  std::vector<uint32_t> a(k), b(k);
  for (int i = 0; i < k; ++i) {
    a[i] = halfWord(rng);
    b[i] = halfWord(rng);
  }
  const SimMmaModel& model = simMmaModelForCc(90);
  for (auto _ : state) benchmark::DoNotOptimize(simMmaDot(model, kSimF16, 0u, a.data(), b.data(), k));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * k);
}
BENCHMARK(BM_SimMmaDotLong)->Arg(1024);

void hmmaStep(KernelThread& t, float (&acc)[4], const uint32_t (&a)[4], const uint32_t (&b)[2]) { t.mma_m16n8k16_f16(acc, a, b, acc); }
const KernelInfo kHmma = makeKernel<bench::TileGemmArgs<uint16_t, float>, bench::tileGemmTwin<uint16_t, float, hmmaStep>>(
    "benchHmma", nullptr, KernelTraits{true, 0, 16 << 10});

void BM_SimHmmaM16n8k16Gemm128(benchmark::State& state) {
  const uint32_t n = 128;
  std::mt19937 rng(3);
  std::vector<uint16_t> a(n * n), bt(n * n);
  for (uint16_t& w : a) w = static_cast<uint16_t>(halfWord(rng));
  for (uint16_t& w : bt) w = static_cast<uint16_t>(halfWord(rng));
  std::vector<float> c(n * n);
  bench::runTileGemm<uint16_t, float>(state, kHmma, {a.data(), bt.data(), c.data(), n});
}
BENCHMARK(BM_SimHmmaM16n8k16Gemm128)->UseRealTime();

}  // namespace
