#include "hal/sim/sim_mma_amd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/guarded_memory.h"

namespace xk::sim_mma_amd_test {
namespace {

// One wavefront's registers for a 16 x 16 x 16 instruction: up to 8 words of A and B per lane and
// 8 of C and D.
struct Wave {
  uint32_t a[32][8] = {};
  uint32_t b[32][8] = {};
  float cf[32][8] = {};
  float df[32][8] = {};
  int32_t ci[32][8] = {};
  int32_t di[32][8] = {};
  SimMmaLane lanes[32];

  explicit Wave(bool integer) {
    for (int l = 0; l < 32; ++l) {
      lanes[l] = SimMmaLane{a[l], b[l], integer ? static_cast<const void*>(ci[l]) : cf[l],
                            integer ? static_cast<void*>(di[l]) : df[l], 0};
    }
  }
  // Element i of a lane's fragment, `bits` wide, lowest first.
  static void put(uint32_t* regs, int i, int bits, uint32_t v) {
    const int per = 32 / bits;
    const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1u;
    regs[i / per] |= (v & mask) << ((i % per) * bits);
  }
};

constexpr uint16_t kHalfOne = 0x3C00, kHalfTwo = 0x4000;

// A has a single 1 at (3, 5) and B a single 2 at (5, 7): D is 2 at (3, 7) and 0 elsewhere. Where
// each of those sits in the registers is the documented layout of the generation.
TEST(SimAmdMma, OneElementTravelsByTheDocumentedLayout) {
  {  // gfx11: lane l holds row (column) l % 16 over all of k; lanes 16-31 repeat 0-15.
    Wave w(false);
    for (int l : {3, 19}) Wave::put(w.a[l], 5, 16, kHalfOne);
    for (int l : {7, 23}) Wave::put(w.b[l], 5, 16, kHalfTwo);
    ASSERT_EQ(simAmdMma(MmaKind::kWmma11F16, w.lanes, {"gfx1100", false}), "");
    // Row 3 = 2v + l / 16: register 1 of the lane of column 7 in the upper half.
    for (int l = 0; l < 32; ++l)
      for (int v = 0; v < 8; ++v) EXPECT_EQ(w.df[l][v], l == 23 && v == 1 ? 2.0f : 0.0f) << l << " " << v;
  }
  {  // gfx12: lane l holds row l % 16 over half l / 16 of k (k 5 is in the lower half).
    Wave w(false);
    Wave::put(w.a[3], 5, 16, kHalfOne);
    Wave::put(w.b[7], 5, 16, kHalfTwo);
    ASSERT_EQ(simAmdMma(MmaKind::kWmma12F16, w.lanes, {"gfx1201", false}), "");
    // Row 3 = v + 8 · (l / 16): register 3 of the lane of column 7 in the lower half.
    for (int l = 0; l < 32; ++l)
      for (int v = 0; v < 8; ++v) EXPECT_EQ(w.df[l][v], l == 7 && v == 3 ? 2.0f : 0.0f) << l << " " << v;
  }
  {  // gfx12 with k 13, in the upper half: element 5 of lanes 19 and 23.
    Wave w(true);
    Wave::put(w.a[19], 5, 8, 0xFF);  // -1
    Wave::put(w.b[23], 5, 8, 3);
    w.ci[7][3] = 10;  // C at (3, 7)
    ASSERT_EQ(simAmdMma(MmaKind::kWmma12Iu8, w.lanes, {"gfx1200", false}), "");
    EXPECT_EQ(w.di[7][3], 7);
  }
}

TEST(SimAmdMma, IntegerFormsAreSignedAndWrap) {
  Wave w(true);
  for (int l : {0, 16}) {
    for (int i = 0; i < 16; ++i) Wave::put(w.a[l], i, 4, 0x8);  // -8
  }
  for (int l : {0, 16}) {
    for (int i = 0; i < 16; ++i) Wave::put(w.b[l], i, 4, 0x9);  // -7
  }
  w.ci[0][0] = INT32_MAX;  // (0, 0) + 16 · 56 wraps
  ASSERT_EQ(simAmdMma(MmaKind::kWmma11Iu4, w.lanes, {"gfx1102", false}), "");
  EXPECT_EQ(w.di[0][0], static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 16u * 56u));
}

TEST(SimAmdMma, InstructionsTheCardLacksAndUnrepeatedLanesHaveNoResult) {
  Wave w(false);
  EXPECT_EQ(simAmdMma(MmaKind::kWmma12F16, w.lanes, {"gfx1100", false}),
            "wmma f16 16x16x16 (gfx12) needs a gfx12 card; this card is gfx1100");
  EXPECT_EQ(simAmdMma(MmaKind::kWmma11Bf16, w.lanes, {"gfx1030", false}),
            "wmma bf16 16x16x16 (gfx11) needs a gfx11 card; this card is gfx1030");
  Wave::put(w.a[4], 0, 16, kHalfOne);  // lane 20 does not repeat it
  EXPECT_EQ(simAmdMma(MmaKind::kWmma11F16, w.lanes, {"gfx1101", false}),
            "wmma f16 16x16x16 (gfx11): lane 20 does not repeat the A and B registers of lane 4");
}

TEST(SimAmdMma, AWrongFragmentLayoutMovesTheProduct) {
  Wave w(false);
  Wave::put(w.a[3], 5, 16, kHalfOne);
  Wave::put(w.b[7], 5, 16, kHalfTwo);
  ASSERT_EQ(simAmdMma(MmaKind::kWmma12F16, w.lanes, {"gfx1201", true}), "");
  // The card takes the 1 for A(5, 3), which meets no B element: nothing at (3, 7).
  for (int l = 0; l < 32; ++l)
    for (int v = 0; v < 8; ++v) EXPECT_EQ(w.df[l][v], 0.0f) << l << " " << v;
}

// The instruction reads only its lanes' A and B registers (its elements' count, 16 on gfx11 and 8
// on gfx12, times their width over 32) and their eight C registers, and writes only their eight D
// registers: each lane's registers end where a page that cannot be read or written begins, so an
// access past them ends the test in either build (the sanitized build leaves the fragment moves and
// the product unchecked). Every instruction, in the documented layout and the wrong one, on random
// words: D is what the same registers give in a wavefront's ordinary memory.
TEST(SimAmdMma, TheFragmentMovesReachOnlyTheRegisters) {
  const struct {
    MmaKind kind;
    const char* gfx;
    int regs;  // A and B registers of a lane
    bool integer;
  } cases[] = {
      {MmaKind::kWmma11F16, "gfx1100", 8, false}, {MmaKind::kWmma11Bf16, "gfx1101", 8, false},
      {MmaKind::kWmma11Iu8, "gfx1102", 4, true},  {MmaKind::kWmma11Iu4, "gfx1100", 2, true},
      {MmaKind::kWmma12F16, "gfx1201", 4, false}, {MmaKind::kWmma12Bf16, "gfx1200", 4, false},
      {MmaKind::kWmma12Iu8, "gfx1201", 2, true},  {MmaKind::kWmma12Iu4, "gfx1200", 1, true},
      {MmaKind::kWmma12Fp8, "gfx1201", 2, false},
  };
  std::mt19937 rng(1151);
  for (const auto& c : cases) {
    for (const bool wrong_layout : {false, true}) {
      SCOPED_TRACE(std::string(simAmdMmaName(c.kind)) + (wrong_layout ? " wrong layout" : ""));
      Wave plain(c.integer);
      const bool repeats = c.kind <= MmaKind::kWmma11Iu4;  // gfx11's upper lanes repeat the lower ones' A and B
      for (int l = 0; l < 32; ++l) {
        for (int r = 0; r < c.regs; ++r) {
          plain.a[l][r] = repeats && l >= 16 ? plain.a[l - 16][r] : static_cast<uint32_t>(rng());
          plain.b[l][r] = repeats && l >= 16 ? plain.b[l - 16][r] : static_cast<uint32_t>(rng());
        }
        for (int v = 0; v < 8; ++v) {
          const uint32_t w = static_cast<uint32_t>(rng());
          std::memcpy(c.integer ? static_cast<void*>(&plain.ci[l][v]) : &plain.cf[l][v], &w, 4);
        }
      }
      const SimAmdMatrixUnit unit{c.gfx, wrong_layout};
      ASSERT_EQ(simAmdMma(c.kind, plain.lanes, unit), "");
      std::vector<std::unique_ptr<test::Guarded<uint32_t>>> held;
      auto place = [&](const void* words, int count) {
        held.push_back(std::make_unique<test::Guarded<uint32_t>>(count));
        std::memcpy(held.back()->data(), words, static_cast<size_t>(count) * 4);
        return held.back()->data();
      };
      SimMmaLane lanes[32];
      for (int l = 0; l < 32; ++l) {
        const void* cw = c.integer ? static_cast<const void*>(plain.ci[l]) : plain.cf[l];
        lanes[l] = SimMmaLane{place(plain.a[l], c.regs), place(plain.b[l], c.regs), place(cw, 8),
                              place(std::vector<uint32_t>(8, 0xDEADBEEFu).data(), 8), 0};
      }
      ASSERT_EQ(simAmdMma(c.kind, lanes, unit), "");
      for (int l = 0; l < 32; ++l) {
        const void* want = c.integer ? static_cast<const void*>(plain.di[l]) : plain.df[l];
        EXPECT_EQ(std::memcmp(lanes[l].d, want, 32), 0) << "lane " << l;
      }
    }
  }
}

// One 64-lane wavefront's registers for an MFMA instruction: up to 2 words of A and B per lane and
// 4 of C and D.
struct Wave64 {
  uint32_t a[64][2] = {};
  uint32_t b[64][2] = {};
  float cf[64][4] = {};
  float df[64][4] = {};
  int32_t ci[64][4] = {};
  int32_t di[64][4] = {};
  SimMmaLane lanes[64];

  explicit Wave64(bool integer) {
    for (int l = 0; l < 64; ++l) {
      lanes[l] = SimMmaLane{a[l], b[l], integer ? static_cast<const void*>(ci[l]) : cf[l],
                            integer ? static_cast<void*>(di[l]) : df[l], 0};
    }
  }
};

// A single element at (3, k) of A and (k, 7) of B: lane l holds row (column) l % 16 over quarter
// l / 16 of k, and D(3, 7) is register 3 of lane 7 (rows 4 · (l / 16) + v).
TEST(SimAmdMfma, OneElementTravelsByTheDocumentedLayout) {
  const struct {
    MmaKind kind;
    const char* gfx;
    int bits;
    int k;          // the k the element sits at
    int a_lane, i;  // where A(3, k) and B(k, 7) sit: lanes a_lane and a_lane + 4, element i
    uint32_t a_bits, b_bits;
    bool integer;
    double d;
  } cases[] = {
      {MmaKind::kMfmaF32K4, "gfx90a", 32, 2, 35, 0, 0x3F800000u, 0x40000000u, false, 2.0},   // 1 · 2
      {MmaKind::kMfmaF16K16, "gfx908", 16, 5, 19, 1, kHalfOne, kHalfTwo, false, 2.0},
      {MmaKind::kMfmaBf16K16, "gfx942", 16, 13, 51, 1, 0x3F80u, 0xC000u, false, -2.0},     // 1 · -2
      {MmaKind::kMfmaBf16K8, "gfx908", 16, 5, 35, 1, 0x3F80u, 0x4000u, false, 2.0},
      {MmaKind::kMfmaI8K16, "gfx90a", 8, 7, 19, 3, 0xFFu, 3u, true, -3.0},                  // -1 · 3
      {MmaKind::kMfmaI8K32, "gfx940", 8, 13, 19, 5, 0x7Fu, 0x80u, true, -16256.0},          // 127 · -128
      {MmaKind::kMfmaFp8K32, "gfx942", 8, 30, 51, 6, 0x40u, 0xC8u, false, -2.0},            // FNUZ 1 · -2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(simAmdMmaName(c.kind));
    Wave64 w(c.integer);
    Wave::put(w.a[c.a_lane], c.i, c.bits, c.a_bits);
    Wave::put(w.b[c.a_lane + 4], c.i, c.bits, c.b_bits);
    ASSERT_EQ(simAmdMfma(c.kind, w.lanes, {c.gfx, false}), "");
    for (int l = 0; l < 64; ++l) {
      for (int v = 0; v < 4; ++v) {
        const double want = l == 7 && v == 3 ? c.d : 0.0;
        EXPECT_EQ(c.integer ? static_cast<double>(w.di[l][v]) : static_cast<double>(w.df[l][v]), want) << l << " " << v;
      }
    }
  }
}

TEST(SimAmdMfma, EachTargetHasItsOwnInstructions) {
  const struct {
    MmaKind kind;
    const char* gfx;
    const char* missing;
  } cases[] = {
      {MmaKind::kMfmaF16K16, "gfx1100", "mfma f16 16x16x16 needs gfx908, gfx90a or gfx94x; this card is gfx1100"},
      {MmaKind::kMfmaI8K32, "gfx90a", "mfma i8 16x16x32 needs gfx94x; this card is gfx90a"},
      {MmaKind::kMfmaI8K16, "gfx942", "mfma i8 16x16x16 needs gfx908 or gfx90a; this card is gfx942"},
      {MmaKind::kMfmaBf16K16, "gfx908", "mfma bf16 16x16x16 needs gfx90a or gfx94x; this card is gfx908"},
      {MmaKind::kMfmaFp8K32, "", "mfma fp8 16x16x32 needs gfx94x; this card is not an AMD card"},
      {MmaKind::kWmma11F16, "gfx90a", "wmma f16 16x16x16 (gfx11) needs a gfx11 card; this card is gfx90a"},
      {MmaKind::kMfmaBf16K8, "gfx90a:xnack-", ""},
      {MmaKind::kMfmaF32K4, "gfx941", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simAmdMmaMissing(c.kind, {c.gfx, false}), c.missing);
  EXPECT_EQ(simWaveLanes("gfx90a"), 64u);
  EXPECT_EQ(simWaveLanes("gfx942"), 64u);
  EXPECT_EQ(simWaveLanes("gfx1100"), 32u);
  EXPECT_EQ(simWaveLanes("gfx1030"), 32u);
}

TEST(SimAmdMfma, AWrongFragmentLayoutMovesTheProduct) {
  Wave64 w(false);
  Wave::put(w.a[19], 1, 16, kHalfOne);  // A(3, 5)
  Wave::put(w.b[23], 1, 16, kHalfTwo);  // B(5, 7)
  ASSERT_EQ(simAmdMfma(MmaKind::kMfmaF16K16, w.lanes, {"gfx90a", true}), "");
  // The card takes the 1 for A(12, 5): D(12, 7) is register 0 of lane 55, and (3, 7) stays 0.
  for (int l = 0; l < 64; ++l)
    for (int v = 0; v < 4; ++v) EXPECT_EQ(w.df[l][v], l == 55 && v == 0 ? 2.0f : 0.0f) << l << " " << v;
}

}  // namespace
}  // namespace xk::sim_mma_amd_test
