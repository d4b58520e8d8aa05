#include "modules/soak/amd/own_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_card.h"
#include "modules/common/narrowing.h"
#include "modules/soak/amd/amd_hot_tail.h"
#include "tests/support/sim_amd_rig.h"

namespace xk {
namespace own_gemm_test {
namespace {

using own_gemm::OwnGemmPrec;

TEST(OwnGemm, TheSampledRowsAndColumns) {
  const struct {
    int32_t n;
    std::vector<int32_t> rows, columns;
  } cases[] = {
      {1024,
       {0, 22, 44, 178, 200, 350, 356, 506, 387, 537, 559, 693, 715, 849, 871, 1021},
       {0, 71, 142, 197, 28, 339, 410, 465, 296, 367, 678, 749, 564, 635, 690, 1017}},
      {256,
       {0, 22, 44, 50, 72, 94, 100, 122, 3, 25, 47, 53, 75, 81, 103, 253},
       {0, 71, 142, 197, 28, 83, 154, 209, 40, 111, 166, 237, 52, 123, 178, 249}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> rows, columns;
    for (int32_t i = 0; i < 16; ++i) {
      rows.push_back(own_gemm::sampleRow(i, c.n));
      columns.push_back(own_gemm::sampleColumn(i, c.n));
    }
    EXPECT_EQ(rows, c.rows) << c.n;
    EXPECT_EQ(columns, c.columns) << c.n;
  }
}

// Sixteen sampled rows of A and of B, and of C holding the exact products.
struct Samples {
  Samples(OwnGemmPrec prec, int32_t n) : prec(prec), n(n) {
    const size_t in = own_gemm::inputBytes(prec), out = own_gemm::outputBytes(prec);
    a.resize(16 * n * in);
    b.resize(16 * n * in);
    c.resize(16 * n * out);
    for (size_t k = 0; k < 16 * static_cast<size_t>(n); ++k) {
      const float v = static_cast<float>(static_cast<int>(k % 7) - 3) / 4;
      if (prec == OwnGemmPrec::fp32) {
        std::memcpy(&a[4 * k], &v, 4);
        const float w = static_cast<float>(k % 5) / 8;
        std::memcpy(&b[4 * k], &w, 4);
      } else if (prec == OwnGemmPrec::int8) {
        a[k] = static_cast<uint8_t>(static_cast<int8_t>(k % 7) - 3);
        b[k] = static_cast<uint8_t>(k % 5);
      } else {
        const uint16_t h = prec == OwnGemmPrec::bf16 ? floatToBf16Bits(v) : floatToHalfBits(v);
        std::memcpy(&a[2 * k], &h, 2);
        std::memcpy(&b[2 * k], &h, 2);
      }
    }
    for (int32_t i = 0; i < 16; ++i)
      for (int32_t j = 0; j < 16; ++j) set(i, j, reference(i, j).value);
  }
  own_gemm::DotReference reference(int32_t i, int32_t j) const {
    const size_t in = static_cast<size_t>(n) * own_gemm::inputBytes(prec);
    return own_gemm::fp64DotReference(prec, &a[i * in], &b[j * in], n);
  }
  void set(int32_t i, int32_t j, double v) {
    uint8_t* at = &c[(static_cast<size_t>(i) * n + own_gemm::sampleColumn(j, n)) * own_gemm::outputBytes(prec)];
    if (prec == OwnGemmPrec::fp32) {
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, 4);
    } else if (prec == OwnGemmPrec::int8) {
      const int32_t s = static_cast<int32_t>(v);
      std::memcpy(at, &s, 4);
    } else {
      const uint16_t h = prec == OwnGemmPrec::bf16 ? floatToBf16Bits(static_cast<float>(v)) : floatToHalfBits(static_cast<float>(v));
      std::memcpy(at, &h, 2);
    }
  }
  std::string check() const { return own_gemm::checkOwnGemmSamples(prec, n, a.data(), b.data(), c.data()); }

  OwnGemmPrec prec;
  int32_t n;
  std::vector<uint8_t> a, b, c;
};

TEST(OwnGemm, EachPrecisionsToleranceAroundTheFp64Reference) {
  for (OwnGemmPrec p : {OwnGemmPrec::bf16, OwnGemmPrec::fp16, OwnGemmPrec::fp32, OwnGemmPrec::int8}) {
    Samples s(p, 1024);
    EXPECT_EQ(s.check(), "") << static_cast<int>(p);
  }
  // fp32 at n = 1024: the tolerance is abs_sum / 8192; just inside passes, just outside fails.
  Samples f(OwnGemmPrec::fp32, 1024);
  const own_gemm::DotReference r = f.reference(2, 3);
  const double tol = r.abs_sum / 8192;
  f.set(2, 3, r.value + 0.5 * tol);
  EXPECT_EQ(f.check(), "");
  f.set(2, 3, r.value + 4 * tol);
  const std::string text = f.check();
  EXPECT_EQ(text.rfind("C[44][197] = ", 0), 0u) << text;
  char tail[64];
  std::snprintf(tail, sizeof tail, "(tolerance %.3g)", tol);
  EXPECT_NE(text.find(tail), std::string::npos) << text;

  // int8 is exact: one off fails with tolerance 0.
  Samples i8(OwnGemmPrec::int8, 256);
  i8.set(0, 1, i8.reference(0, 1).value + 1);
  EXPECT_NE(i8.check().find("C[0][71] = "), std::string::npos);
  EXPECT_NE(i8.check().find("(tolerance 0)"), std::string::npos) << i8.check();

  // A NaN bf16 output fails, its tolerance printed.
  Samples bf(OwnGemmPrec::bf16, 256);
  bf.set(1, 0, std::nan(""));
  const std::string nan_text = bf.check();
  EXPECT_EQ(nan_text.rfind("C[22][0] = nan against the FP64 reference ", 0), 0u) << nan_text;
  EXPECT_EQ(nan_text.find("(tolerance 0)"), std::string::npos) << nan_text;
}

// One simulated card of 4 compute units and 1 GiB.
SimCardSpec gemmCard(const std::string& gfx, std::vector<SimFault> faults, bool ranges = false) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = gfx;
  card.sm_count = 4;
  card.vram_bytes = uint64_t{1} << 30;
  card.memory_ranges = ranges;
  card.faults = std::move(faults);
  return card;
}

// The card with A, B and C of an n x n product, A and B filled by `fillOperand`; its memory held as
// pattern ranges when `ranges`.
struct OwnGemmCard : test::SimAmdRig {
  OwnGemmCard(std::vector<SimFault> faults, OwnGemmPrec prec, int32_t n, const std::string& gfx = "gfx1100",
              bool ranges = false)
      : SimAmdRig(gemmCard(gfx, std::move(faults), ranges), 1), prec(prec), n(n) {
    const size_t nn = static_cast<size_t>(n) * n;
    rt->malloc(&a, nn * own_gemm::inputBytes(prec));
    rt->malloc(&b, nn * own_gemm::inputBytes(prec));
    rt->malloc(&c, nn * own_gemm::outputBytes(prec));
    fill(a, 0xA5A5A5A5);
    fill(b, 0x5A5A5A5A);
    rt->deviceSynchronize();
  }
  void fill(void* p, uint32_t seed) {
    LaunchShape shape;
    shape.grid = Dim3{1024, 1, 1};
    shape.block = Dim3{256, 1, 1};
    rt->launch(own_gemm::kFillOperandKernel, shape,
               own_gemm::FillOperandArgs{prec, static_cast<uint8_t*>(p), static_cast<uint64_t>(n) * n, seed});
  }
  std::string run() { return own_gemm::runOwnGemm(*rt, prec, n, a, b, c); }

  OwnGemmPrec prec;
  int32_t n;
  void *a = nullptr, *b = nullptr, *c = nullptr;
};

SimFault kernelFault(SimFaultKind kind, const char* kernel) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  return f;
}

// On a card held as pattern ranges the fill is a span of the body's own bytes: read back, both
// operands equal a dense card's byte for byte, and the product over them proves as there.
TEST(OwnGemm, TheFillOnACardHeldAsRangesIsASpanOfTheBodysBytes) {
  for (OwnGemmPrec p : {OwnGemmPrec::bf16, OwnGemmPrec::fp16, OwnGemmPrec::fp32, OwnGemmPrec::int8}) {
    SCOPED_TRACE(static_cast<int>(p));
    OwnGemmCard dense({}, p, 256);
    OwnGemmCard ranged({}, p, 256, "gfx1100", true);
    const size_t bytes = size_t{256} * 256 * own_gemm::inputBytes(p);
    for (void* OwnGemmCard::*operand : {&OwnGemmCard::a, &OwnGemmCard::b}) {
      EXPECT_EQ(ranged.machine->card(0).ranges()->rangedBytes(
                    static_cast<uint64_t>(static_cast<std::byte*>(ranged.*operand) - ranged.machine->card(0).memoryBase()),
                    bytes),
                bytes);
      std::vector<uint8_t> want(bytes), got(bytes);
      ASSERT_EQ(dense.rt->memcpy(want.data(), dense.*operand, bytes, CopyKind::DeviceToHost), 0);
      ASSERT_EQ(ranged.rt->memcpy(got.data(), ranged.*operand, bytes, CopyKind::DeviceToHost), 0);
      EXPECT_TRUE(want == got);
    }
    EXPECT_EQ(ranged.run(), "");
  }
}

TEST(OwnGemm, TheProofOnASimulatedCard) {
  for (OwnGemmPrec p : {OwnGemmPrec::bf16, OwnGemmPrec::fp16, OwnGemmPrec::fp32, OwnGemmPrec::int8}) {
    OwnGemmCard card({}, p, 256);
    EXPECT_EQ(card.run(), "") << static_cast<int>(p);
  }
  OwnGemmCard nothing({kernelFault(SimFaultKind::no_exec, "gemmWmmaF16")}, OwnGemmPrec::fp16, 256);
  EXPECT_EQ(nothing.run(), "65536 of the 65536 outputs were never written");

  SimFault word = kernelFault(SimFaultKind::wrong_word, "sgemmTn");
  word.word = 5;
  word.set_value = 0x7F7F7F7F;
  OwnGemmCard one({word}, OwnGemmPrec::fp32, 1024);
  EXPECT_EQ(one.run(), "1 of the 1048576 outputs were never written");

  // A card the program carries no code for refuses the launch.
  OwnGemmCard refused({}, OwnGemmPrec::fp16, 256, "gfx90a");
  EXPECT_EQ(refused.run().rfind("the launch failed (", 0), 0u) << refused.run();
}

TEST(OwnGemm, TheHeatersLaunchIntoAWrittenOutputLeavesIt) {
  OwnGemmCard card({}, OwnGemmPrec::fp16, 256);
  ASSERT_EQ(card.run(), "");
  std::vector<uint8_t> before(256 * 256 * 2), after(before.size());
  card.rt->memcpy(before.data(), card.c, before.size(), CopyKind::DeviceToHost);
  ASSERT_EQ(own_gemm::launchOwnGemm(*card.rt, OwnGemmPrec::fp16, 256, card.a, card.b, card.c, nullptr), 0);
  card.rt->deviceSynchronize();
  card.rt->memcpy(after.data(), card.c, after.size(), CopyKind::DeviceToHost);
  EXPECT_EQ(before, after);
}

TEST(AmdHotVerify, WhatItsCountersProve) {
  SimFault dropped;
  dropped.kind = SimFaultKind::drop_copy;
  dropped.copy_kind = static_cast<int>(CopyKind::DeviceToHost);
  SimFault refused = kernelFault(SimFaultKind::refuse_launch, "hotVerifyKernel");
  refused.status = 98;
  SimFault miscompute = kernelFault(SimFaultKind::sm_miscompute, "hotVerifyKernel");
  miscompute.sm = 1;
  const struct {
    std::vector<SimFault> faults;
    int units;
    bool ran;
    int64_t failures;  // -1: whole blocks of threads, some
    std::string note;  // its beginning
  } cases[] = {
      {{}, 4, true, 0, ""},
      {{miscompute}, 4, true, -1, ""},
      {{dropped}, 4, false, 0,
       "its counters never reached host memory: the copy failed, or a dead context wrote nothing"},
      {{refused}, 4, false, 0, "the runtime refused its launch, so the kernel never ran ("},
      {{kernelFault(SimFaultKind::no_exec, "hotVerifyKernel")}, 4, false, 0,
       "its execution counter does not match the blocks launched, so the grid did not run as launched"},
  };
  for (const auto& c : cases) {
    test::SimAmdRig rig(gemmCard("gfx1100", c.faults), 1);
    GpuRuntime& rt = *rig.rt;
    const rocm::HotTailOutcome out = rocm::runHotVerify(rt, c.units);
    SCOPED_TRACE(c.note);
    EXPECT_EQ(out.verify_ran, c.ran);
    if (c.failures >= 0) {
      EXPECT_EQ(out.verify_failures, c.failures);
    } else {
      EXPECT_GT(out.verify_failures, 0);
      EXPECT_LT(out.verify_failures, 32 * 256);
      EXPECT_EQ(out.verify_failures % 256, 0);
    }
    EXPECT_EQ(out.verify_note.rfind(c.note, 0), 0u) << out.verify_note;
    if (c.note.empty() || c.note.back() != '(') {
      EXPECT_EQ(out.verify_note, c.note);
    }
  }
}

}  // namespace
}  // namespace own_gemm_test
}  // namespace xk
