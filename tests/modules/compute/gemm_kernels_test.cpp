#include "modules/compute/gemm_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/host_vector_isa.h"
#include "tests/support/sim_nvidia_card.h"
#include "tests/support/special_floats.h"

namespace xk {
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

// The FP32 and FP64 chain bodies on the simulated card give the library's chain bit for bit, with
// the processor's fused instruction and with the baseline forms forced, on operands full of
// subnormals, infinities, NaNs and signed zeros, at a size that leaves the last blocks part empty.
template <typename T>
void expectChainBothWays(const KernelInfo& kernel, uint32_t seed) {
  constexpr int kN = 37;
  const std::vector<T> a = test::specialFloats<T>(size_t(kN) * kN, seed);
  // B mostly ordinary, so that not every chain is a NaN after a few steps.
  std::vector<T> b = test::specialFloats<T>(size_t(kN) * kN, seed + 1);
  for (size_t i = 0; i < b.size(); i += 2) b[i] = T(0.5) + T(i % 7);
  const std::vector<T> want = libraryChain(a, b, kN);
  for (const bool baseline : {false, true}) {
    std::optional<ScopedBaselineIsa> forced;
    if (baseline) forced.emplace();
    const std::vector<T> got = runChainKernel(kernel, a, b, kN);
    ASSERT_EQ(got.size(), want.size());
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_EQ(std::memcmp(&got[e], &want[e], sizeof(T)), 0)
          << kernel.name << " element " << e << (baseline ? " (baseline forms)" : "");
  }
}

TEST(FmaChainBodies, TheLibrarysChainBitForBitWithAndWithoutTheFusedInstruction) {
  expectChainBothWays<float>(kFmaGemmFp32, 21);
  expectChainBothWays<double>(kFmaGemmFp64, 23);
}

}  // namespace
}  // namespace xk
