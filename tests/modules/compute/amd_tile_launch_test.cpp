#include "modules/compute/amd_tile_launch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/compute/amd_check_vocabulary.h"

namespace xk::amd_mma::amd_tile_launch_test {
namespace {

// One simulated AMD card of a target, current on its runtime. Its program also carries code objects
// for the matrix-core cards (gfx908, gfx90a, gfx94x), which this build's own does not.
struct AmdCard {
  explicit AmdCard(const std::string& gfx, std::vector<SimFault> faults = {}) {
    SimMachineSpec spec;
    spec.hip_targets = std::string(kSimHipTargets) + " gfx908 gfx90a gfx940 gfx942";
    SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
    card.gfx = gfx;
    card.vram_bytes = 64 << 20;
    card.faults = std::move(faults);
    spec.cards.push_back(card);
    machine = std::make_unique<SimMachine>(spec);
    rt = &machine->runtime(Vendor::AMD);
    rt->setDevice(0);
  }
  template <typename T>
  T* upload(const std::vector<T>& host) {
    void* p = nullptr;
    EXPECT_EQ(rt->malloc(&p, host.size() * sizeof(T)), 0);
    EXPECT_EQ(rt->memcpy(p, host.data(), host.size() * sizeof(T), CopyKind::HostToDevice), 0);
    allocations.push_back(p);
    return static_cast<T*>(p);
  }
  // Device space filled with the unwritten pattern 0x7F.
  template <typename T>
  T* unwritten(size_t count) {
    std::vector<T> host(count);
    std::memset(host.data(), 0x7F, count * sizeof(T));
    return upload(host);
  }
  template <typename T>
  std::vector<T> download(const T* device, size_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(rt->memcpy(host.data(), device, count * sizeof(T), CopyKind::DeviceToHost), 0);
    return host;
  }
  ~AmdCard() {
    for (void* p : allocations) rt->free(p);
  }
  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  std::vector<void*> allocations;
};

// An n x n problem with entries -1, 0 and 1 (the 32 x 32 one is the known-answer problem); b is
// transposed: c[i][j] = sum over k of a[i][k] · b[j][k].
KnownAnswerOperands problem(int n) {
  if (n == kKnownAnswerSide) return makeKnownAnswerOperands();
  KnownAnswerOperands p;
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
  p.a.resize(count);
  p.b.resize(count);
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>(x >> 30) % 3 - 1);
  };
  for (size_t i = 0; i < count; ++i) p.a[i] = next(), p.b[i] = next();
  p.c.resize(count);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < n; ++k) sum += static_cast<int32_t>(p.a[i * n + k]) * static_cast<int32_t>(p.b[j * n + k]);
      p.c[static_cast<size_t>(i * n + j)] = sum;
    }
  return p;
}

std::vector<int8_t> bytes(const std::vector<float>& v) {
  std::vector<int8_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int8_t>(v[i]);
  return out;
}

// Runs a descriptor's tile kernel on the problem and answers the product as doubles.
using Runner = std::function<Result<std::vector<double>>(AmdCard&, const KnownAnswerOperands&, int)>;

template <class Instr>
Result<std::vector<double>> runFloat(AmdCard& card, const KnownAnswerOperands& p, int n) {
  float* dC = card.unwritten<float>(p.c.size());
  Result<Unit> r = runTileGemm<Instr>(*card.rt, p.a, p.b, dC, n);
  if (!r.ok()) return r.error();
  std::vector<float> out = card.download(dC, p.c.size());
  return std::vector<double>(out.begin(), out.end());
}

template <class Instr>
Result<std::vector<double>> runInt8(AmdCard& card, const KnownAnswerOperands& p, int n) {
  int32_t* dC = card.unwritten<int32_t>(p.c.size());
  Result<Unit> r = launchTileGemm<Instr>(*card.rt, card.upload(bytes(p.a)), card.upload(bytes(p.b)), dC, n);
  if (!r.ok()) return r.error();
  std::vector<int32_t> out = card.download(dC, p.c.size());
  return std::vector<double>(out.begin(), out.end());
}

template <class Instr>
Result<std::vector<double>> runInt4(AmdCard& card, const KnownAnswerOperands& p, int n) {
  int32_t* dC = card.unwritten<int32_t>(p.c.size());
  uint8_t* pa = card.unwritten<uint8_t>(p.a.size() / 2);
  uint8_t* pb = card.unwritten<uint8_t>(p.b.size() / 2);
  for (auto [src, dst] : {std::pair{card.upload(bytes(p.a)), pa}, std::pair{card.upload(bytes(p.b)), pb}}) {
    EXPECT_EQ(card.rt->launch(kPackI4, packI4Shape(n), PackI4Args{src, dst, n, false}), 0);
  }
  Result<Unit> r = launchAndWait(*card.rt, tileKernel<Instr>(), tileShape(n, Instr::kTilesPerBlock),
                                 TileArgs<Instr>{pa, pb, dC, n});
  if (!r.ok()) return r.error();
  std::vector<int32_t> out = card.download(dC, p.c.size());
  return std::vector<double>(out.begin(), out.end());
}

struct Descriptor {
  const char* name;
  const char* gfx;  // a card that has the instruction
  Runner run;
};

const Descriptor kDescriptors[] = {
    {"Wmma11F16", "gfx1100", runFloat<Wmma11F16>}, {"Wmma11Bf16", "gfx1101", runFloat<Wmma11Bf16>},
    {"Wmma11I8", "gfx1102", runInt8<Wmma11I8>},    {"Wmma11I4", "gfx1100", runInt4<Wmma11I4>},
    {"Wmma12F16", "gfx1201", runFloat<Wmma12F16>}, {"Wmma12Bf16", "gfx1200", runFloat<Wmma12Bf16>},
    {"Wmma12I8", "gfx1201", runInt8<Wmma12I8>},    {"Wmma12I4", "gfx1201", runInt4<Wmma12I4>},
    {"Wmma12Fp8", "gfx1201", runFloat<Wmma12Fp8>}, {"MfmaF32", "gfx90a", runFloat<MfmaF32>},
    {"MfmaF16", "gfx908", runFloat<MfmaF16>},      {"MfmaBf16", "gfx942", runFloat<MfmaBf16>},
    {"MfmaBf16K8", "gfx908", runFloat<MfmaBf16K8>}, {"MfmaI8K16", "gfx90a", runInt8<MfmaI8K16>},
    {"MfmaI8K32", "gfx940", runInt8<MfmaI8K32>},   {"MfmaFp8", "gfx942", runFloat<MfmaFp8>},
};

// n = 32: one block (WMMA: four of its eight wavefronts idle); 64: whole blocks; 96: 36 tiles, the
// last WMMA block partly idle. MFMA kernels run four 64-lane wavefronts to a block.
TEST(AmdTileKernels, EveryWaveMatrixKernelComputesTheExactProductAndWritesEveryElement) {
  for (const Descriptor& d : kDescriptors) {
    for (int n : {32, 64, 96}) {
      SCOPED_TRACE(std::string(d.name) + " n=" + std::to_string(n));
      AmdCard card(d.gfx);
      const KnownAnswerOperands p = problem(n);
      Result<std::vector<double>> out = d.run(card, p, n);
      ASSERT_TRUE(out.ok()) << out.error().context;
      size_t wrong = 0;
      for (size_t i = 0; i < p.c.size(); ++i) wrong += out.value()[i] != p.c[i];
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(AmdTileKernels, ACardWithoutTheInstructionFailsTheKernel) {
  const struct {
    const char* descriptor;
    const char* gfx;
  } cases[] = {{"Wmma12F16", "gfx1100"}, {"Wmma11I8", "gfx1201"},  {"Wmma11F16", "gfx1030"},
               {"Wmma11F16", "gfx90a"},  {"MfmaF16", "gfx1100"},   {"MfmaI8K32", "gfx90a"},
               {"MfmaBf16K8", "gfx942"}, {"MfmaI8K16", "gfx940"}, {"MfmaBf16", "gfx908"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.descriptor) + " on " + c.gfx);
    for (const Descriptor& d : kDescriptors) {
      if (std::string(d.name) != c.descriptor) continue;
      AmdCard card(c.gfx);
      Result<std::vector<double>> out = d.run(card, problem(32), 32);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, FailureKind::cuda_error);
      EXPECT_EQ(out.error().context.rfind("the gemm kernel", 0), 0u) << out.error().context;
    }
  }
}

TEST(AmdTileKernels, AWrongFragmentLayoutGivesWrongProducts) {
  SimFault layout;
  layout.kind = SimFaultKind::wrong_fragment_layout;
  for (const Descriptor& d : kDescriptors) {
    SCOPED_TRACE(d.name);
    AmdCard card(d.gfx, {layout});
    const KnownAnswerOperands p = problem(32);
    Result<std::vector<double>> out = d.run(card, p, 32);
    ASSERT_TRUE(out.ok()) << out.error().context;
    size_t wrong = 0;
    for (size_t i = 0; i < p.c.size(); ++i) wrong += out.value()[i] != p.c[i];
    EXPECT_GT(wrong, 0u);
  }
}

TEST(AmdTileKernels, TheOperandsReachTheCardAsTheNarrowingMakesThem) {
  // 1 + 2^-11 is no FP16 value: it reaches the card as 1.0, so the product is 32 · 1 · 1 = 32;
  // 70000 saturates to 65504 in FP16, to 448 in OCP FP8 and to 240 in FNUZ FP8 instead of becoming
  // infinite.
  const struct {
    float a, b;
    double fp16, fp8, fnuz;
  } cases[] = {{1.0f + 1.0f / 2048, 1.0f, 32.0, 32.0, 32.0},
               {70000.0f, 1.0f, 32.0 * 65504.0, 32.0 * 448.0, 32.0 * 240.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    KnownAnswerOperands p;
    p.a.assign(32 * 32, c.a);
    p.b.assign(32 * 32, c.b);
    p.c.assign(32 * 32, 0);  // sizes the output
    AmdCard gfx11("gfx1100");
    EXPECT_EQ(runFloat<Wmma11F16>(gfx11, p, 32).value()[0], c.fp16);
    AmdCard gfx12("gfx1201");
    EXPECT_EQ(runFloat<Wmma12Fp8>(gfx12, p, 32).value()[0], c.fp8);
    AmdCard gfx9("gfx942");
    EXPECT_EQ(runFloat<MfmaF16>(gfx9, p, 32).value()[0], c.fp16);
    EXPECT_EQ(runFloat<MfmaFp8>(gfx9, p, 32).value()[0], c.fnuz);
  }
}

TEST(AmdTileKernels, APreparationKernelLaysOutBytesAsTheTileKernelsReadThem) {
  AmdCard card("gfx1100");
  const int n = 32;
  std::vector<int8_t> src(n * n);
  for (int i = 0; i < n * n; ++i) src[static_cast<size_t>(i)] = static_cast<int8_t>(i % 16 - 8);
  int8_t* dsrc = card.upload(src);
  int8_t* dt = card.unwritten<int8_t>(src.size());
  uint8_t* packed = card.unwritten<uint8_t>(src.size() / 2);
  uint8_t* packed_t = card.unwritten<uint8_t>(src.size() / 2);
  ASSERT_EQ(card.rt->launch(kTransposeI8, simtShape(n), TransposeI8Args{dsrc, dt, n}), 0);
  ASSERT_EQ(card.rt->launch(kPackI4, packI4Shape(n), PackI4Args{dsrc, packed, n, false}), 0);
  ASSERT_EQ(card.rt->launch(kPackI4, packI4Shape(n), PackI4Args{dsrc, packed_t, n, true}), 0);
  const std::vector<int8_t> t = card.download(dt, src.size());
  const std::vector<uint8_t> p = card.download(packed, src.size() / 2);
  const std::vector<uint8_t> pt = card.download(packed_t, src.size() / 2);
  auto nibble = [](int8_t v) { return static_cast<uint8_t>(v) & 0xFu; };
  for (int r = 0; r < n; ++r) {
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(t[static_cast<size_t>(k * n + r)], src[static_cast<size_t>(r * n + k)]);
      const size_t byte = static_cast<size_t>(r * (n / 2) + k / 2);
      const unsigned shift = (k % 2) * 4u;
      EXPECT_EQ((p[byte] >> shift) & 0xFu, nibble(src[static_cast<size_t>(r * n + k)]));
      EXPECT_EQ((pt[byte] >> shift) & 0xFu, nibble(src[static_cast<size_t>(k * n + r)]));
    }
  }
}

TEST(AmdTileKernels, AFailedStepReleasesWhatTheWrapperTookAndNamesTheStep) {
  const struct {
    const char* call;
    uint64_t nth;
    const char* step;
  } cases[] = {{"hipMalloc", 3, "hipMalloc: "},  // the test's C is the first, the wrapper's A the second
               {"hipMemcpy", 2, "the operand copy to the device: "},
               {"hipLaunchKernel", 1, "the gemm kernel launch: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    SimFault fails;
    fails.kind = SimFaultKind::call_fails;
    fails.call = simCallName(c.call);
    fails.status = 2;
    fails.nth = c.nth;
    AmdCard card("gfx1100", {fails});
    const KnownAnswerOperands p = makeKnownAnswerOperands();
    void* dC = nullptr;
    ASSERT_EQ(card.rt->malloc(&dC, 4096), 0);
    const Result<Unit> r = runTileGemm<Wmma11F16>(*card.rt, p.a, p.b, static_cast<float*>(dC), 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
    EXPECT_EQ(r.error().context.rfind(c.step, 0), 0u) << r.error().context;
    card.rt->free(dC);
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace xk::amd_mma::amd_tile_launch_test
