#include "modules/compute/gemm_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/host_vector_isa.h"
#include "hal/runtime/warp_thread.h"
#include "hal/sim/sim_mma_model.h"
#include "modules/compute/amd_gemm_kernels.h"
#include "modules/compute/cuda_gemm_backend.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/sim_nvidia_card.h"
#include "tests/support/special_floats.h"
#include "tests/support/warp_matrix_host.h"

namespace xk::gemm_kernels_test {
namespace {

// The fma chain of one element as the C library computes it: +0, ascending k, the operands as written.
float fmaAsWritten(float x, float y, float z) { return libraryFmaf(x, y, z); }
double fmaAsWritten(double x, double y, double z) { return libraryFma(x, y, z); }

template <typename T>
std::vector<T> libraryChain(const std::vector<T>& a, const std::vector<T>& b, int n) {
  std::vector<T> c(size_t(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      T acc = T(0);
      for (int k = 0; k < n; ++k) acc = fmaAsWritten(a[i + size_t(k) * n], b[k + size_t(j) * n], acc);
      c[i + size_t(j) * n] = acc;
    }
  return c;
}

template <typename T>
std::vector<T> runChainKernel(const KernelInfo& kernel, const std::vector<T>& a, const std::vector<T>& b, int n) {
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  T* da = test::deviceCopy(rt, a);
  T* db = test::deviceCopy(rt, b);
  T* dc = test::deviceCopy(rt, std::vector<T>(a.size(), T(7)));
  // Blocks past the end, as the body allows: its bounds check keeps their threads out.
  const uint32_t blocks = static_cast<uint32_t>((n + 15) / 16);
  const LaunchShape shape{{blocks, blocks, 1}, {16, 16, 1}, 0, nullptr};
  EXPECT_EQ(rt.launch(kernel, shape, GemmArgs<T, T>{da, db, dc, n}), 0);
  EXPECT_EQ(rt.deviceSynchronize(), 0);
  std::vector<T> c = test::hostCopy(rt, dc, a.size());
  for (void* p : {static_cast<void*>(da), static_cast<void*>(db), static_cast<void*>(dc)}) rt.free(p);
  return c;
}

// The FP32 and FP64 chain bodies on the simulated card give the library's chain bit for bit in
// each way the card runs them: sixteen threads at once (the lane form), one thread at a time with
// the processor's fused instruction, and with the baseline forms forced; on operands full of
// subnormals, infinities, NaNs and signed zeros, at a size whose blocks are all full and at one
// that leaves the last blocks part empty (there a row's lanes part and run one by one).
template <typename T>
void expectChainEveryWay(const KernelInfo& kernel, uint32_t seed) {
  ASSERT_NE(kernel.lane_twin, nullptr) << kernel.name << " has a lane form";
  KernelInfo one_by_one = kernel;
  one_by_one.lane_twin = nullptr;
  for (const int n : {37, 48}) {
    const std::vector<T> a = test::specialFloats<T>(size_t(n) * n, seed);
    // B mostly ordinary, so that not every chain is a NaN after a few steps.
    std::vector<T> b = test::specialFloats<T>(size_t(n) * n, seed + 1);
    for (size_t i = 0; i < b.size(); i += 2) b[i] = T(0.5) + T(i % 7);
    const std::vector<T> want = libraryChain(a, b, n);
    for (const char* way : {"lanes", "one thread at a time", "baseline forms"}) {
      std::optional<ScopedBaselineIsa> forced;
      if (way[0] == 'b') forced.emplace();
      const std::vector<T> got = runChainKernel(way[0] == 'o' ? one_by_one : kernel, a, b, n);
      ASSERT_EQ(got.size(), want.size());
      for (size_t e = 0; e < want.size(); ++e)
        ASSERT_EQ(std::memcmp(&got[e], &want[e], sizeof(T)), 0) << kernel.name << " n " << n << " element " << e << " (" << way << ")";
    }
  }
}

TEST(FmaChainBodies, TheLibrarysChainBitForBitWithAndWithoutTheFusedInstruction) {
  expectChainEveryWay<float>(kFmaGemmFp32, 21);
  expectChainEveryWay<double>(kFmaGemmFp64, 23);
}

// Runs a chain body over its whole grid on guarded operands, as the simulated card does: each tile of
// 16 x Rows threads through the lane form, and the threads of a tile whose lanes part one by one.
template <typename T>
void runChainOnGuarded(const KernelInfo& kernel, const GemmArgs<T, T>& args) {
  const uint32_t blocks = static_cast<uint32_t>((args.n + 15) / 16);
  const Dim3 grid{blocks, blocks, 1}, block{16, 16, 1};
  KernelThread t;
  t.gridDim = grid;
  t.blockDim = block;
  for (uint32_t by = 0; by < blocks; ++by)
    for (uint32_t bx = 0; bx < blocks; ++bx)
      for (uint32_t y0 = 0; y0 < block.y; y0 += kernel.lane_rows) {
        const LaneStart start{Dim3{bx, by, 0}, block, grid, 0, y0, 0};
        if (!kernel.lane_twin(start, &args)) continue;
        t.blockIdx = Dim3{bx, by, 0};
        for (uint32_t y = y0; y < y0 + kernel.lane_rows; ++y)
          for (uint32_t x = 0; x < block.x; ++x) {
            t.threadIdx = Dim3{x, y, 0};
            kernel.twin(t, &args);
          }
      }
}

template <typename T>
void expectChainReachesOnlyItsOperands(const KernelInfo& kernel, int n, uint32_t seed) {
  const size_t count = size_t(n) * n;
  const std::vector<T> a = test::specialFloats<T>(count, seed);
  std::vector<T> b = test::specialFloats<T>(count, seed + 1);
  for (size_t i = 0; i < b.size(); i += 2) b[i] = T(0.5) + T(i % 7);
  test::Guarded<T> ga(count), gb(count), gc(count);
  std::memcpy(ga.data(), a.data(), count * sizeof(T));
  std::memcpy(gb.data(), b.data(), count * sizeof(T));
  runChainOnGuarded<T>(kernel, GemmArgs<T, T>{ga.data(), gb.data(), gc.data(), n});
  const std::vector<T> want = libraryChain(a, b, n);
  for (size_t e = 0; e < count; ++e)
    ASSERT_EQ(std::memcmp(&gc[e], &want[e], sizeof(T)), 0) << "element " << e;
}

// The chain bodies' lane forms, which the sanitized build leaves unchecked, read only A's and B's
// n x n elements and write only C's: each array ends where a page that cannot be read or written
// begins, so an access past one ends the test in either build. Sizes of whole tiles and one whose
// last tiles' lanes part, so that their threads run one by one; every element of C is the library's
// chain.
TEST(FmaChainBodies, TheLaneFormReachesOnlyItsOperands) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "the lane form runs only on a processor with AVX2 and FMA";
  const struct {
    const KernelInfo* kernel;
    bool fp64;
  } kernels[] = {{&kFmaGemmFp32, false}, {&kFmaGemmFp64, true}, {&amd_mma::kSimtFmaFloat, false}};
  for (const auto& k : kernels) {
    ASSERT_NE(k.kernel->lane_twin, nullptr) << k.kernel->name;
    for (const int n : {16, 37, 64}) {
      SCOPED_TRACE(std::string(k.kernel->name) + " n " + std::to_string(n));
      if (k.fp64)
        expectChainReachesOnlyItsOperands<double>(*k.kernel, n, 31);
      else
        expectChainReachesOnlyItsOperands<float>(*k.kernel, n, 29);
    }
  }
}

// The exact INT8 and INT4 kernels' warp forms, 16 x 8 and 8 x 8 tiles, which the sanitized build
// leaves unchecked, read only A's and B's n x n bytes and write only C's n x n words, at every n their
// launcher takes up to three of its k steps: each array ends where a page that cannot be read or written begins, so an access
// past one ends the test in either build. Every word of C is the exact product.
TEST(WarpTileBodies, TheExactIntegerWarpFormsReachOnlyTheirOperands) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "the warp form runs only on a processor with AVX2 and FMA";
  const struct {
    const KernelInfo* kernel;
    int k_step;  // the launcher takes the multiples of it
    int rows;  // of a warp's tile
    int lowest, highest;  // the values of a byte
  } cases[] = {
      {&kExactS8K32, 32, 16, -128, 127},
      {&kExactS4K64, 64, 16, -8, 7},
      {&kExactS8K16, 16, 8, -128, 127},
      {&kExactS4K32, 32, 8, -8, 7},
  };
  test::WarpMatrixHost host(86);
  std::mt19937 gen(1203);
  for (const auto& c : cases) {
    ASSERT_NE(c.kernel->warp_twin, nullptr) << c.kernel->name;
    for (int steps = 1; steps <= 3; ++steps) {
      const int n = c.k_step * steps;
      SCOPED_TRACE(std::string(c.kernel->name) + " n " + std::to_string(n));
      const size_t count = size_t(n) * n;
      test::Guarded<int8_t> a(count), b(count);
      test::Guarded<int32_t> product(count);
      std::uniform_int_distribution<int> value(c.lowest, c.highest);
      for (size_t i = 0; i < count; ++i) {
        a[i] = static_cast<int8_t>(value(gen));
        b[i] = static_cast<int8_t>(value(gen));
      }
      const IntGemmArgs args{a.data(), b.data(), product.data(), n};
      const LaunchShape shape = warpTilesShape(n, c.rows);
      for (uint32_t x = 0; x < shape.grid.x; ++x)
        for (uint32_t x0 = 0; x0 < shape.block.x; x0 += 32)
          c.kernel->warp_twin(WarpStart{Dim3{x, 0, 0}, shape.block, shape.grid, x0, 0, 0, &host}, &args);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          int32_t want = 0;
          for (int k = 0; k < n; ++k) want += int32_t{a[i + size_t(k) * n]} * int32_t{b[k + size_t(j) * n]};
          ASSERT_EQ(product[i + size_t(j) * n], want) << "row " << i << " column " << j;
        }
    }
  }
}

// One float warp form over whole grids whose operands end where an unmapped page begins (so that a
// read or write past them ends the test in either build): every element of the product is the
// tensor unit's model folded one instruction's k step at a time (simMmaDot, an accumulator word
// between the steps), on random words, so with every format's infinities, NaNs, subnormals and
// signed zeros.
template <typename In>
void holdFloatWarpFormToTheModel(const KernelInfo& kernel, int k_step, const SimFloatFormat& a_format,
                                 const SimFloatFormat& b_format, std::mt19937& gen) {
  constexpr int kCc = 89;  // the FP8 instructions' first
  test::WarpMatrixHost host(kCc);
  const SimMmaModel& model = simMmaModelForCc(kCc);
  ASSERT_NE(kernel.warp_twin, nullptr) << kernel.name;
  for (int steps = 1; steps <= 3; ++steps) {
    const int n = std::max(16, k_step) * steps;
    SCOPED_TRACE(std::string(kernel.name) + " n " + std::to_string(n));
    const size_t count = size_t(n) * n;
    test::Guarded<In> a(count), b(count);
    test::Guarded<float> product(count);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t x = gen(), y = gen();
      std::memcpy(&a[i], &x, sizeof(In));
      std::memcpy(&b[i], &y, sizeof(In));
    }
    const GemmArgs<In, float> args{a.data(), b.data(), product.data(), n};
    const LaunchShape shape = warpTilesShape(n, 16);
    for (uint32_t x = 0; x < shape.grid.x; ++x)
      for (uint32_t x0 = 0; x0 < shape.block.x; x0 += 32)
        kernel.warp_twin(WarpStart{Dim3{x, 0, 0}, shape.block, shape.grid, x0, 0, 0, &host}, &args);
    std::vector<uint32_t> row(static_cast<size_t>(k_step)), column(static_cast<size_t>(k_step));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        uint32_t want = 0;
        for (int k0 = 0; k0 < n; k0 += k_step) {
          for (int k = 0; k < k_step; ++k) {
            row[size_t(k)] = 0;
            column[size_t(k)] = 0;
            std::memcpy(&row[size_t(k)], &a[i + size_t(k0 + k) * n], sizeof(In));
            std::memcpy(&column[size_t(k)], &b[size_t(k0 + k) + size_t(j) * n], sizeof(In));
          }
          want = simMmaDot(model, a_format, b_format, want, row.data(), column.data(), k_step);
        }
        uint32_t got;
        std::memcpy(&got, &product[i + size_t(j) * n], sizeof got);
        ASSERT_EQ(got, want) << "row " << i << " column " << j;
      }
  }
}

TEST(WarpTileBodies, TheFloatWarpFormsReachOnlyTheirOperands) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "the warp form runs only on a processor with AVX2 and FMA";
  std::mt19937 gen(1207);
  holdFloatWarpFormToTheModel<uint16_t>(kMmaK16Half, 16, kSimF16, kSimF16, gen);
  holdFloatWarpFormToTheModel<uint16_t>(kMmaF16K8, 8, kSimF16, kSimF16, gen);
  holdFloatWarpFormToTheModel<uint16_t>(kMmaK16Bf16, 16, kSimBf16, kSimBf16, gen);
  holdFloatWarpFormToTheModel<float>(kMmaTf32K8, 8, kSimTf32, kSimTf32, gen);
  holdFloatWarpFormToTheModel<uint8_t>(kMmaFp8K32E4m3, 32, kSimE4m3, kSimE4m3, gen);
  holdFloatWarpFormToTheModel<uint8_t>(kMmaFp8K32E5m2, 32, kSimE5m2, kSimE4m3, gen);
}

// Runs a warp-tile kernel at n = 64 on an 8.9 card over operands of random bytes (every format's
// infinities, NaNs and subnormals among them; INT4 kernels take a nibble per byte) and answers its
// status and the product's bytes.
template <typename In, typename Out>
std::pair<int, std::vector<uint8_t>> runWarpTiles(const KernelInfo& kernel, int rows, uint32_t seed) {
  constexpr int kN = 64;
  std::mt19937 gen(seed);
  std::vector<In> a(size_t(kN) * kN), b(size_t(kN) * kN);
  for (std::vector<In>* m : {&a, &b}) {
    std::vector<uint8_t> bytes(m->size() * sizeof(In));
    for (uint8_t& x : bytes) x = static_cast<uint8_t>(gen());
    std::memcpy(m->data(), bytes.data(), bytes.size());
  }
  SimMachine m(test::oneNvidiaCard(89));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  const In* da = test::deviceCopy(rt, a);
  const In* db = test::deviceCopy(rt, b);
  Out* dc = test::deviceCopy(rt, std::vector<Out>(a.size()));
  EXPECT_EQ(rt.launch(kernel, warpTilesShape(kN, rows), GemmArgs<In, Out>{da, db, dc, kN}), 0);
  const int status = rt.deviceSynchronize();
  std::vector<uint8_t> out(a.size() * sizeof(Out));
  const std::vector<Out> c = test::hostCopy(rt, dc, a.size());
  std::memcpy(out.data(), c.data(), out.size());
  return {status, out};
}

// Every warp-tile kernel has a warp form (a warp's 32 lanes at once on the simulated card), and it
// writes the bytes the lanes one by one write, meeting at each matrix call.
TEST(WarpTileBodies, TheWarpFormWritesWhatTheLanesOneByOneWrite) {
  const struct {
    const KernelInfo* kernel;
    int rows;
    int in_bytes;  // 1: int8 or fp8, 2: fp16 or bf16, 4: tf32
  } cases[] = {
      {&kExactS8K32, 16, 1}, {&kExactS4K64, 16, 1}, {&kExactS8K16, 8, 1}, {&kExactS4K32, 8, 1},
      {&kMmaK16Half, 16, 2}, {&kMmaK16Bf16, 16, 2}, {&kMmaF16K8, 16, 2}, {&kMmaTf32K8, 16, 4},
      {&kMmaFp8K32E4m3, 16, 1}, {&kMmaFp8K32E5m2, 16, 1},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel->name);
    ASSERT_NE(c.kernel->warp_twin, nullptr);
    KernelInfo lane_by_lane = *c.kernel;
    lane_by_lane.warp_twin = nullptr;
    const bool integer = c.kernel == &kExactS8K32 || c.kernel == &kExactS4K64 || c.kernel == &kExactS8K16 ||
                         c.kernel == &kExactS4K32;
    std::pair<int, std::vector<uint8_t>> got[2];
    for (int form = 0; form < 2; ++form) {
      const KernelInfo& k = form == 0 ? *c.kernel : lane_by_lane;
      if (integer)
        got[form] = runWarpTiles<int8_t, int32_t>(k, c.rows, seed);
      else if (c.in_bytes == 1)
        got[form] = runWarpTiles<uint8_t, float>(k, c.rows, seed);
      else if (c.in_bytes == 2)
        got[form] = runWarpTiles<uint16_t, float>(k, c.rows, seed);
      else
        got[form] = runWarpTiles<float, float>(k, c.rows, seed);
    }
    ++seed;
    EXPECT_EQ(got[0].first, 0);
    EXPECT_EQ(got[1].first, 0);
    EXPECT_EQ(got[0].second, got[1].second);
  }
}

}  // namespace
}  // namespace xk::gemm_kernels_test
