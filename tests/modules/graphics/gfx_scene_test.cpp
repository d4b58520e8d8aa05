#include "modules/graphics/gfx_scene.h"

#include <gtest/gtest.h>

namespace xk::gfx_scene_test {
namespace {

TEST(GfxScene, TriangleCalibrationFollowsTheFrameTime) {
  EXPECT_EQ(calibratedTriangleWork(0.5), 8000u);
  EXPECT_EQ(calibratedTriangleWork(1000), 64u);
  EXPECT_EQ(calibratedTriangleWork(10), 3072u);
  EXPECT_EQ(calibratedTriangleWork(0.1), 8000u);
}

TEST(GfxScene, ElectronCountsAreCappedBySpriteSize) {
  GfxBurnOptions o;
  EXPECT_EQ(defaultElectronCount(o), 1300000u);
  o.windowed = true;
  EXPECT_EQ(defaultElectronCount(o), 1000000u);
  o.electrons = 5;
  EXPECT_EQ(defaultElectronCount(o), 5u);
  o.electrons = 1000000;
  o.quad_px = 2000;
  EXPECT_EQ(defaultElectronCount(o), 6500u);
}

TEST(GfxScene, SceneRulesGiveStartsLimitsAndRamp) {
  GfxBurnOptions o;
  o.electrons = 5;
  GfxSceneRules r = headlessSceneRules(o, true);
  EXPECT_FALSE(r.ramp);
  EXPECT_EQ(r.start, 5.0f);
  o = GfxBurnOptions{};
  o.scene = kGfxStream;
  r = headlessSceneRules(o, true);
  EXPECT_TRUE(r.ramp);
  EXPECT_EQ(r.work, 0u);
  EXPECT_EQ(r.n_max, 8192.0f);
  o.ramp_start = 16;
  o.ramp_maxn = 16;
  r = headlessSceneRules(o, true);
  EXPECT_EQ(r.start, 16.0f);
  EXPECT_EQ(r.n_max, 16.0f);
  o = GfxBurnOptions{};
  o.scene = kGfxElectrons;
  r = headlessSceneRules(o, false);  // no textures: the triangle's row
  EXPECT_FALSE(r.ramp);
  EXPECT_EQ(r.work, 256u);
  o.scene = kGfxKnot;
  o.furtorus = true;
  o.electrons = 9999;
  r = headlessSceneRules(o, true);
  EXPECT_EQ(r.start, 512.0f);
  EXPECT_EQ(r.n_min, 16.0f);
}

TEST(GfxScene, FurgridVariantRoundsTransSoIlpApplies) {
  GfxBurnOptions o;
  o.trans_n = 5;
  o.ilp_n = 3;
  FurgridVariant v = selectFurgridVariant(o, true);
  EXPECT_EQ(v.trans_n, 0u);
  EXPECT_EQ(v.ilp_n, 3u);
  EXPECT_EQ(v.grid_n, 0u);
  EXPECT_EQ(v.vertex_count, 98304u);
  o = GfxBurnOptions{};
  o.tap_n = 4;
  o.wide_n = 2;
  o.grid_n = 32;
  v = selectFurgridVariant(o, true);
  EXPECT_EQ(v.tap_n, 4u);
  EXPECT_EQ(v.tap_sp, 0u);
  EXPECT_EQ(v.wide_n, 2u);
  EXPECT_EQ(v.grid_n, 0u);
  o.wide_n = 0;
  v = selectFurgridVariant(o, true);
  EXPECT_EQ(v.grid_n, 32u);
  EXPECT_EQ(v.vertex_count, 6u * 32 * 32);
  EXPECT_EQ(selectFurgridVariant(o, false).tap_n, 0u);
}

TEST(GfxScene, EmberHotSquareFollowsTheTraceSide) {
  const std::pair<int, uint32_t> defaults[] = {{0, 9}, {2, 4}, {12, 12}, {20, 14}};
  for (const auto& [option, want] : defaults) {
    GfxBurnOptions o;
    o.mem_hot = option;
    GfxPushConstants pc;
    fillEmberPushConstants(o, pc);
    EXPECT_EQ(pc.mem_hot, want) << option;
    o.trace_dim = 1;
    fillEmberPushConstants(o, pc);
    EXPECT_EQ(pc.mem_hot, 0u) << option;
  }
  GfxBurnOptions o;
  o.mem_gpcs = 2;
  o.mem_phase = 7;
  o.mem_cold = 5000;
  GfxPushConstants pc;
  fillEmberPushConstants(o, pc);
  EXPECT_EQ(pc.mem_phase, 3u);
  EXPECT_EQ(pc.mem_cold, 1000u);
  EXPECT_EQ(pc.mem_mix, 4096u);
  EXPECT_EQ(pc.mem_alu, 1u);
}

TEST(GfxScene, KnotVerticesAndSampleCounts) {
  const std::pair<int, uint32_t> verts[] = {{0, 4608}, {5, 0}, {4000, 3996}, {5000, 4608}};
  for (const auto& [option, want] : verts) {
    GfxBurnOptions o;
    o.knot_verts = option;
    EXPECT_EQ(knotVertexCount(o), want) << option;
  }
  const uint32_t lavapipe = 1 | 4;
  EXPECT_EQ(chooseSampleCount(0, lavapipe), 1u);
  EXPECT_EQ(chooseSampleCount(3, lavapipe), 1u);  // 3 rounds down to 2, which halves to 1
  EXPECT_EQ(chooseSampleCount(6, lavapipe), 4u);
  EXPECT_EQ(chooseSampleCount(64, lavapipe), 4u);
  EXPECT_EQ(chooseSampleCount(8, 1 | 2 | 4 | 8), 8u);
}

TEST(GfxScene, NegativeCountsCountAsTheirDefaults) {
  GfxBurnOptions o;
  o.electrons = -5;
  o.work = -1;
  o.comp_iters = -20;
  o.mem_ftap = -3;
  clampGfxCounts(o);
  EXPECT_EQ(o.electrons, 0);
  EXPECT_EQ(o.work, 0);
  EXPECT_EQ(o.comp_iters, 0);
  EXPECT_EQ(o.mem_ftap, 0);
}

}  // namespace
}  // namespace xk::gfx_scene_test
