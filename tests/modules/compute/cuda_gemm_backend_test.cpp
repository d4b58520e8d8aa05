#include "modules/compute/cuda_gemm_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/gemm_kernels.h"
#include "modules/common/narrowing.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::cuda_gemm_backend_test {
namespace {

using P = GemmPrecision;

// One simulated NVIDIA card of a compute capability, current on its runtime, and its backend.
struct Card : test::SimNvidiaCard {
  explicit Card(int major, int minor, std::vector<SimFault> faults = {}, std::string architectures = "")
      : SimNvidiaCard(major * 10 + minor, std::move(faults), std::move(architectures)) {
    auto made = createCudaGemmBackend(*rt);
    EXPECT_TRUE(made.ok());
    backend = std::move(made).value();
  }

  std::unique_ptr<IBlasBackend> backend;
};

std::string supportRow(const IBlasBackend& b) {
  std::string s;
  for (P p : {P::fp32, P::tf32, P::fp16, P::bf16, P::fp8e4m3, P::fp8e5m2, P::nvfp4, P::fp64, P::int8})
    if (b.supportsFloatGemm(p)) s += std::string(precisionName(p)) + " ";
  s += b.supportsInt8() ? "| int8 " : "| ";
  s += b.supportsInt4() ? "int4 " : "";
  s += b.fp64ExactCertified() ? "fp64-certified" : "fp64-none";
  return s;
}

TEST(CudaGemmBackend, WhatEachComputeCapabilityRuns) {
  const struct {
    int major, minor;
    const char* row;
  } cases[] = {
      {7, 0, "| fp64-none"},
      {7, 5, "fp32 fp16 | int8 int4 fp64-certified"},
      {8, 0, "fp32 tf32 fp16 bf16 | int8 int4 fp64-none"},
      {8, 6, "fp32 tf32 fp16 bf16 | int8 int4 fp64-certified"},
      {8, 9, "fp32 tf32 fp16 bf16 fp8e4m3 fp8e5m2 | int8 int4 fp64-certified"},
      {9, 0, "fp32 tf32 fp16 bf16 | int8 fp64-none"},
      {9, 1, "fp32 tf32 fp16 bf16 | int8 fp64-certified"},
      {10, 0, "fp32 tf32 fp16 bf16 | int8 fp64-none"},
      {12, 0, "fp32 tf32 fp16 bf16 fp8e4m3 fp8e5m2 | int8 fp64-certified"},
  };
  for (const auto& c : cases) {
    const CudaGemmBackend b(gpuRuntime(Vendor::NVIDIA), c.major, c.minor);
    EXPECT_EQ(supportRow(b), c.row) << c.major << "." << c.minor;
    EXPECT_TRUE(b.fp32ExactCertified() && b.fp32ExactObserved() && b.fp32KeepsSubnormals());
    EXPECT_FALSE(b.fp64ExactObserved() || b.observes(P::int8));
    EXPECT_EQ(b.int4RefusalNote(), "");
    EXPECT_EQ(b.backendNote(), "");
  }
  EXPECT_FALSE(CudaGemmBackend(gpuRuntime(Vendor::NVIDIA), 8, 6).supportsFloatGemm(static_cast<P>(17)));
  EXPECT_STREQ(precisionName(static_cast<P>(17)), "unknown");
}

TEST(CudaGemmBackend, RefusalsComeBeforeAnyDeviceWorkWithTheirTextsAndKinds) {
  const struct {
    int major, minor;
    std::function<Result<Unit>(IBlasBackend&)> call;
    FailureKind kind;
    const char* text;
  } cases[] = {
      {8, 6, [](IBlasBackend& b) { return b.gemm(P::fp16, 48, nullptr, nullptr, nullptr); }, FailureKind::unsupported,
       "own GEMM kernels need n a multiple of 32, got 48"},
      {8, 6, [](IBlasBackend& b) { return b.gemm(P::fp32, 0, nullptr, nullptr, nullptr); }, FailureKind::unsupported,
       "own GEMM kernels need n a multiple of 32, got 0"},
      {7, 5, [](IBlasBackend& b) { return b.gemm(P::bf16, 32, nullptr, nullptr, nullptr); },
       FailureKind::unsupported, "no own GEMM kernel for bf16"},
      {8, 6, [](IBlasBackend& b) { return b.gemm(P::fp64, 32, nullptr, nullptr, nullptr); },
       FailureKind::unsupported, "no own GEMM kernel for fp64"},
      {8, 6, [](IBlasBackend& b) { return b.gemm(P::int8, 32, nullptr, nullptr, nullptr); },
       FailureKind::unsupported, "no own GEMM kernel for int8"},
      {8, 6, [](IBlasBackend& b) { return b.gemmInt4(96, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "own INT4 GEMM kernel needs n a multiple of 64, got 96"},
      {8, 6, [](IBlasBackend& b) { return b.gemmInt8(-32, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "own INT8 GEMM kernel needs n a multiple of 32, got -32"},
      {7, 0, [](IBlasBackend& b) { return b.gemmInt8(32, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "INT8 GEMM asked of a card below sm_75"},
      {9, 0, [](IBlasBackend& b) { return b.gemmInt4(64, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "INT4 GEMM asked of a card outside sm_75..sm_89"},
      {8, 0, [](IBlasBackend& b) { return b.gemmFp64(32, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "FP64 GEMM asked of a card where this version runs no FP64 check"},
      {8, 6, [](IBlasBackend& b) { return b.gemmFp64(40, nullptr, nullptr, nullptr); }, FailureKind::cuda_error,
       "own FP64 GEMM kernel needs n a multiple of 32, got 40"},
  };
  for (const auto& c : cases) {
    Card card(c.major, c.minor);
    for (int again = 0; again < 2; ++again) {  // a refusal repeats the same way
      const Result<Unit> r = c.call(*card.backend);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << c.text;
      EXPECT_EQ(r.error().context, c.text);
    }
    EXPECT_TRUE(card.machine->leakReport().empty());
  }
}

TEST(CudaGemmBackend, LaunchGeometry) {
  const LaunchShape fp16 = warpTilesShape(32, 16);
  EXPECT_EQ(fp16.grid.x, 2u);
  EXPECT_EQ(fp16.block.x, 128u);
  EXPECT_EQ(warpTilesShape(32, 8).grid.x, 4u);
  const LaunchShape fma = fmaGemmShape(32);
  EXPECT_EQ(fma.grid.x, 2u);
  EXPECT_EQ(fma.grid.y, 2u);
  EXPECT_EQ(fma.block.x, 16u);
  EXPECT_EQ(fma.block.y, 16u);
  EXPECT_EQ(warpTilesShape(1024, 16).grid.x, 2048u);
}

// Column-major operands of the exact checks' own generator, and their right answers.
TEST(CudaGemmBackend, ExactProductsAreBitExactOnEveryCardThatRunsThem) {
  for (auto [major, minor] : {std::pair{7, 5}, {8, 0}, {8, 6}, {8, 9}, {9, 0}, {10, 0}, {12, 0}}) {
    Card card(major, minor);
    IBlasBackend& b = *card.backend;
    const int n = 32;
    {
      std::vector<float> a, bb;
      generateExactOperands(7, ExactFormat::fp32, 1, n, 0, a, bb);
      float* c = card.space<float>(n * n);
      ASSERT_TRUE(b.gemm(P::fp32, n, card.upload(a), card.upload(bb), c).ok());
      const std::vector<float> got = card.download(c, n * n);
      EXPECT_EQ(0, std::memcmp(got.data(), hostAnswerFp32(a, bb, n).data(), got.size() * 4)) << major << minor;
    }
    if (b.fp64ExactCertified()) {
      std::vector<double> a, bb;
      generateExactOperands(7, ExactFormat::fp64, 2, n, 0, a, bb);
      double* c = card.space<double>(n * n);
      ASSERT_TRUE(b.gemmFp64(n, card.upload(a), card.upload(bb), c).ok());
      const std::vector<double> got = card.download(c, n * n);
      EXPECT_EQ(0, std::memcmp(got.data(), hostAnswerFp64(a, bb, n).data(), got.size() * 8)) << major << minor;
    }
    {
      std::vector<int8_t> a, bb;
      generateExactOperands(7, ExactFormat::int8, 1, n, 0, a, bb);
      int32_t* c = card.space<int32_t>(n * n);
      const Result<Unit> r = b.gemmInt8(n, card.upload(a), card.upload(bb), c);
      ASSERT_TRUE(r.ok()) << r.error().context;
      EXPECT_EQ(card.download(c, n * n), hostAnswerInt8(a, bb, n)) << major << minor;
    }
    if (b.supportsInt4()) {
      std::vector<int8_t> a, bb;
      generateExactOperands(7, ExactFormat::int4, 1, 64, 0, a, bb);
      int32_t* c = card.space<int32_t>(64 * 64);
      const Result<Unit> r = b.gemmInt4(64, card.upload(a), card.upload(bb), c);
      ASSERT_TRUE(r.ok()) << r.error().context;
      EXPECT_EQ(card.download(c, 64 * 64), hostAnswerInt8(a, bb, 64)) << major << minor;
    }
  }
}

// With A the identity, C equals B; with B the identity, C equals A: for every precision the card
// runs, on values each format holds exactly.
TEST(CudaGemmBackend, IdentityProductsComeBackUnchanged) {
  const int n = 32;
  std::vector<float> identity(n * n, 0.0f), m(n * n);
  for (int i = 0; i < n; ++i) identity[i + i * n] = 1.0f;
  for (int i = 0; i < n * n; ++i) m[i] = static_cast<float>((i * 7) % 13) - 6.0f;  // -6 .. 6, exact in every format
  for (auto [major, minor] : {std::pair{7, 5}, {8, 6}, {8, 9}, {12, 0}}) {
    Card card(major, minor);
    for (P p : {P::fp32, P::tf32, P::fp16, P::bf16, P::fp8e4m3, P::fp8e5m2}) {
      if (!card.backend->supportsFloatGemm(p)) continue;
      for (int side = 0; side < 2; ++side) {
        float* c = card.space<float>(n * n);
        const float* a = card.upload(side == 0 ? identity : m);
        const float* b = card.upload(side == 0 ? m : identity);
        const Result<Unit> r = card.backend->gemm(p, n, a, b, c);
        ASSERT_TRUE(r.ok()) << precisionName(p) << ": " << r.error().context;
        EXPECT_EQ(card.download(c, n * n), m) << precisionName(p) << " on " << major << "." << minor << " side "
                                               << side;
      }
    }
    std::vector<int8_t> id8(n * n, 0), m8(n * n);
    for (int i = 0; i < n; ++i) id8[i + i * n] = 1;
    for (int i = 0; i < n * n; ++i) m8[i] = static_cast<int8_t>((i * 5) % 16 - 8);
    int32_t* c = card.space<int32_t>(n * n);
    ASSERT_TRUE(card.backend->gemmInt8(n, card.upload(id8), card.upload(m8), c).ok());
    const std::vector<int32_t> got = card.download(c, n * n);
    EXPECT_EQ(std::vector<int32_t>(m8.begin(), m8.end()), got);
  }
}

TEST(CudaGemmBackend, AFailedConversionLaunchReleasesTheScratchAndSaysWhichCall) {
  SimFault fails;
  fails.kind = SimFaultKind::call_fails;
  fails.call = "launchkernel";
  fails.status = 98;
  fails.nth = 1;
  Card card(8, 6, {fails});
  const int n = 32;
  float* a = card.space<float>(n * n);
  float* b = card.space<float>(n * n);
  float* c = card.space<float>(n * n);
  const Result<Unit> r = card.backend->gemm(P::fp16, n, a, b, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(r.error().context.rfind("launchConvert(floatToHalf, count, dA, a.get()): ", 0), 0u) << r.error().context;
  for (void* p : card.allocations) card.rt->free(p);
  card.allocations.clear();
  EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
}

class PtxJitVariable {
 public:
  explicit PtxJitVariable(const char* value) {
    if (value)
      ::setenv("CUDA_FORCE_PTX_JIT", value, 1);
    else
      ::unsetenv("CUDA_FORCE_PTX_JIT");
  }
  ~PtxJitVariable() { ::unsetenv("CUDA_FORCE_PTX_JIT"); }
};

TEST(CudaGemmBackend, ExactKernelCodeNamesTheKernelAndCarriesThePtxJitRequest) {
  Card card(8, 6);
  const struct {
    const char* value;
    const char* text;
  } cases[] = {{nullptr, ""}, {"0", ""}, {"", "(empty)"}, {"1", "1"}};
  for (const auto& c : cases) {
    PtxJitVariable variable(c.value);
    const ExactKernelCode code = card.backend->exactKernelCode(P::int8);
    EXPECT_TRUE(code.available);
    EXPECT_EQ(code.arch, 86);
    EXPECT_STREQ(code.kernel, "exactS8K32");
    EXPECT_EQ(code.force_ptx_jit, c.text) << (c.value ? c.value : "(unset)");
  }
  PtxJitVariable unset(nullptr);
  const ExactKernelCode none = card.backend->exactKernelCode(P::bf16);
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.arch, 0);
  EXPECT_STREQ(none.kernel, "");
  EXPECT_EQ(none.error, "");
  EXPECT_STREQ(CudaGemmBackend(*card.rt, 7, 5).exactKernelCode(P::int4).kernel, "exactS4K32");
  EXPECT_STREQ(CudaGemmBackend(*card.rt, 8, 6).exactKernelCode(P::fp64).kernel, "fmaGemmFp64");
  EXPECT_STREQ(CudaGemmBackend(*card.rt, 12, 0).exactKernelCode(P::fp32).kernel, "fmaGemmFp32");
}

// The code a card runs is the driver's choice among the build's images: a 12.1 card runs the 12.0
// machine code, a forced PTX JIT compiles the newest PTX for the card itself, and a card older
// than every image has no code and says so.
TEST(CudaGemmBackend, ExactKernelCodeReportsTheImageTheCardLoads) {
  const std::string build = "75-real 86-real 120-real 120-virtual";
  const struct {
    int major, minor;
    const char* force;
    int code_version, ptx_version;
    const char* error;
  } cases[] = {
      {12, 1, nullptr, 120, 120, ""},
      {12, 1, "1", 121, 120, ""},
      {8, 9, nullptr, 86, 86, ""},
      {8, 9, "1", 0, 0, "no kernel image is available for execution on the device"},
      {7, 5, "0", 75, 75, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " CUDA_FORCE_PTX_JIT=" +
                 (c.force ? c.force : "(unset)"));
    PtxJitVariable variable(c.force);
    Card card(c.major, c.minor, {}, build);
    const ExactKernelCode code = card.backend->exactKernelCode(P::fp32);
    EXPECT_TRUE(code.available);
    EXPECT_EQ(code.arch, c.major * 10 + c.minor);
    EXPECT_EQ(code.error, c.error);
    EXPECT_EQ(code.code_version, c.code_version);
    EXPECT_EQ(code.ptx_version, c.ptx_version);
  }
}

TEST(ExactCertificationLevel, HowEveryCallerFormsTheLevel) {
  const CudaGemmBackend sm86(gpuRuntime(Vendor::NVIDIA), 8, 6), sm80(gpuRuntime(Vendor::NVIDIA), 8, 0);
  EXPECT_EQ(exactCertificationLevel(sm86, P::fp64), CertificationLevel::certified);
  EXPECT_EQ(exactCertificationLevel(sm80, P::fp64), CertificationLevel::none);
  EXPECT_EQ(exactCertificationLevel(sm80, P::fp32), CertificationLevel::certified);
  EXPECT_EQ(exactCertificationLevel(sm80, P::int8), CertificationLevel::certified);
  EXPECT_EQ(exactCertificationLevel(sm80, P::int4), CertificationLevel::certified);
  EXPECT_EQ(exactCertificationLevel(sm80, P::fp16), CertificationLevel::none);
}

TEST(IsDeviceLostError, PhrasesOnlyOnFailedGpuCalls) {
  const struct {
    FailureKind kind;
    const char* text;
    bool lost;
  } cases[] = {
      {FailureKind::cuda_error, "cudaDeviceSynchronize(): an illegal memory access was encountered", true},
      {FailureKind::cuda_error, "cudaGetLastError(): unspecified launch failure", true},
      {FailureKind::cuda_error, "x: device lost: Metal command buffer error", true},
      {FailureKind::cuda_error, "cudaGetLastError(): Unspecified Launch Failure", false},
      {FailureKind::cuda_error, "cudaMalloc: out of memory", false},
      {FailureKind::driver_error, "the launch timed out and was terminated", false},
      {FailureKind::cuda_error, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeviceLostError(Error{c.kind, c.text}), c.lost) << c.text;
}

TEST(Narrowing, ConversionsRoundToNearestEvenAndSaturateFp8) {
  EXPECT_EQ(floatToBf16Bits(1.0f), 0x3F80);
  EXPECT_EQ(floatToBf16Bits(bitsFloat(0x3F808000u)), 0x3F80);  // tie to even
  EXPECT_EQ(floatToBf16Bits(bitsFloat(0x3F818000u)), 0x3F82);
  EXPECT_EQ(floatToBf16Bits(bitsFloat(0x7FC00001u)) & 0x7FC0, 0x7FC0);
  EXPECT_EQ(floatBits(floatToTf32(bitsFloat(0x3F801000u))), 0x3F800000u);
  EXPECT_EQ(floatBits(floatToTf32(bitsFloat(0x3F803000u))), 0x3F804000u);
  EXPECT_EQ(floatToFp8Bits<false>(448.0f), 0x7E);
  EXPECT_EQ(floatToFp8Bits<false>(1e6f), 0x7E);
  EXPECT_EQ(floatToFp8Bits<false>(-1e6f), 0xFE);
  EXPECT_EQ(floatToFp8Bits<false>(1.0f), 0x38);
  EXPECT_EQ(floatToFp8Bits<false>(0x1p-9f), 0x01);  // the smallest subnormal
  EXPECT_EQ(floatToFp8Bits<false>(NAN), 0x7F);
  EXPECT_EQ(floatToFp8Bits<true>(57344.0f), 0x7B);
  EXPECT_EQ(floatToFp8Bits<true>(INFINITY), 0x7B);
  EXPECT_EQ(floatToFp8Bits<true>(1.0f), 0x3C);
  EXPECT_EQ(floatToFp8Bits<true>(0x1p-16f), 0x01);
  EXPECT_EQ(floatToFp8Bits<true>(-0.0f), 0x80);
}

}  // namespace
}  // namespace xk::cuda_gemm_backend_test
