#include "modules/graphics/scan_scene.h"

#include <cmath>

#include <gtest/gtest.h>

namespace xk::scan_scene_test {
namespace {

TEST(ScanScene, TheMeshRunsCornerToCornerWithItsTextureRepeats) {
  std::vector<SceneVertex> vertices;
  std::vector<uint32_t> indices;
  buildSceneMesh(vertices, indices);
  ASSERT_EQ(vertices.size(), kSceneVertices);
  ASSERT_EQ(indices.size(), kSceneIndices);
  const SceneVertex& first = vertices[0];
  EXPECT_FLOAT_EQ(first.position[0], -1.0f);
  EXPECT_NEAR(first.position[1], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(first.position[2], -1.0f);
  EXPECT_FLOAT_EQ(first.uv[0], 0.0f);
  EXPECT_FLOAT_EQ(first.uv[1], 0.0f);
  const SceneVertex& last = vertices[2400];
  const float pi = 3.14159265358979f;
  const float y11 = 0.09f * std::sin(2 * pi * 5.0f) + 0.28f * std::sin(2 * pi * 1.5f) * std::cos(2 * pi * 1.25f);
  EXPECT_FLOAT_EQ(last.position[0], 1.0f);
  EXPECT_NEAR(last.position[1], y11, 1e-6f);
  EXPECT_FLOAT_EQ(last.position[2], 1.0f);
  EXPECT_FLOAT_EQ(last.uv[0], 4.0f);
  EXPECT_FLOAT_EQ(last.uv[1], 4.0f);
  const float len = std::sqrt(last.normal[0] * last.normal[0] + last.normal[1] * last.normal[1] +
                              last.normal[2] * last.normal[2]);
  EXPECT_NEAR(len, 1.0f, 1e-6f);
  EXPECT_EQ((std::vector<uint32_t>(indices.begin(), indices.begin() + 6)), (std::vector<uint32_t>{0, 49, 1, 1, 49, 50}));
}

TEST(ScanScene, TexturesFollowTheirFormulas) {
  std::vector<uint8_t> albedo, detail, bc1;
  std::vector<uint64_t> a_off, d_off, b_off;
  buildAlbedoTexture(albedo, a_off);
  ASSERT_EQ(a_off.size(), 8u);
  EXPECT_EQ((std::vector<uint8_t>(albedo.begin(), albedo.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 64}));
  EXPECT_EQ(albedo.size() - a_off[7], 2u * 2u * 4u);  // level 7 is 2 x 2
  for (size_t i = 3; i < albedo.size(); i += 4) ASSERT_TRUE(albedo[i] >= 64 && albedo[i] <= 127) << i;
  buildDetailTexture(detail, d_off);
  ASSERT_EQ(d_off.size(), 7u);
  EXPECT_EQ(detail.size() - d_off[6], 4u * 4u * 4u);
  buildBc1DetailTexture(bc1, b_off);
  ASSERT_EQ(b_off.size(), 7u);
  EXPECT_EQ(bc1.size() - b_off[6], 8u);  // level 6 is one block
  for (size_t i = 0; i < bc1.size(); i += 8) {
    const uint32_t c0 = bc1[i] | bc1[i + 1] << 8, c1 = bc1[i + 2] | bc1[i + 3] << 8;
    ASSERT_GT(c0, c1) << "block at " << i;
  }
}

TEST(ScanScene, SetupsCarryTheirCameraLightAndSeed) {
  const VariantData first = sceneVariant(0);
  EXPECT_FLOAT_EQ(first.camPos[0], 4.6f * std::cos(0.6f));
  EXPECT_FLOAT_EQ(first.camPos[1], 2.1f);
  EXPECT_FLOAT_EQ(first.camPos[2], 4.6f * std::sin(0.6f));
  EXPECT_FLOAT_EQ(first.camPos[3], 24.0f);
  EXPECT_FLOAT_EQ(first.lightDir[3], 0.15f);
  EXPECT_EQ(first.params[0], 13u);
  EXPECT_EQ(first.params[1], 8u);
  const VariantData last = sceneVariant(7);
  EXPECT_FLOAT_EQ(last.camPos[3], 32.0f);
  EXPECT_FLOAT_EQ(last.lightDir[3], 0.29f);
  EXPECT_EQ(last.params[0], 692u);
  // The target (0, 0.15, 0) lies at the centre of the screen, in front of the near plane.
  const Mat4& m = first.viewProj;
  const float p[4] = {0.0f, 0.15f, 0.0f, 1.0f};
  float clip[4] = {};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) clip[r] += m[static_cast<size_t>(c * 4 + r)] * p[c];
  EXPECT_NEAR(clip[0] / clip[3], 0.0f, 1e-5f);
  EXPECT_NEAR(clip[1] / clip[3], 0.0f, 1e-5f);
  EXPECT_GT(clip[2] / clip[3], 0.0f);
  EXPECT_LT(clip[2] / clip[3], 1.0f);
}

}  // namespace
}  // namespace xk::scan_scene_test
