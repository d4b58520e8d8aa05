#include "hal/sim/sim_mma_amd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace xk {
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
    regs[i / per] |= (v & ((1u << bits) - 1u)) << ((i % per) * bits);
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

}  // namespace
}  // namespace xk
