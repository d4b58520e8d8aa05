#include "modules/graphics/ray_query_scene.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace xk::ray_query_scene_test {
namespace {

TEST(RayQueryScene, EveryRayMeetsTheFirstTriangleOfItsCell) {
  const std::vector<float> scene = makeTriangleGrid(16);
  const std::vector<HostRay> rays = makeRayGrid(16);
  ASSERT_EQ(scene.size(), 512u * 9);
  ASSERT_EQ(rays.size(), 256u);
  // Cell (i, j) = (1, 2): its triangles are 2 * (1 * 16 + 2) = 36 and 37; ray 18 starts at (2.3, 1.3, 0).
  const std::vector<float> first(scene.begin() + 36 * 9, scene.begin() + 37 * 9);
  EXPECT_EQ(first, (std::vector<float>{2, 1, 2, 3, 1, 2, 2, 2, 2}));
  const std::vector<float> second(scene.begin() + 37 * 9, scene.begin() + 38 * 9);
  EXPECT_EQ(second, (std::vector<float>{3, 1, 2, 3, 2, 2, 2, 2, 2}));
  EXPECT_FLOAT_EQ(rays[18].ox, 2.3f);
  EXPECT_FLOAT_EQ(rays[18].oy, 1.3f);
  const std::vector<Hit> hits = referenceHits(scene, rays);
  ASSERT_EQ(hits.size(), 256u);
  for (size_t k = 0; k < hits.size(); ++k) {
    EXPECT_EQ(hits[k].prim, static_cast<int32_t>(2 * k));
    EXPECT_NEAR(hits[k].t, 2.0f, 1e-6f);
    EXPECT_NEAR(hits[k].u, 0.3f, 1e-5f);
    EXPECT_NEAR(hits[k].v, 0.3f, 1e-5f);
  }
}

TEST(RayQueryScene, ARayThatMeetsNothingMisses) {
  HostRay away = makeRayGrid(1)[0];
  away.dz = -1.0f;
  const std::vector<Hit> hits = referenceHits(makeTriangleGrid(2), {away});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].prim, -1);
  EXPECT_EQ(hits[0].t, 0.0f);
}

TEST(RayQueryScene, MismatchesCountPrimitivesDistancesAndLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<Hit> card;
    uint64_t want;
  };
  const std::vector<Hit> reference = {{0, 2.0f, 0.3f, 0.3f}, {-1, 0, 0, 0}};
  const Case cases[] = {
      {{{0, 2.0f, 0.9f, 0.9f}, {-1, 0, 0, 0}}, 0},          // u and v are not compared
      {{{0, 2.001f, 0, 0}, {-1, 0, 0, 0}}, 0},              // within 0.001
      {{{0, 2.01f, 0, 0}, {-1, 0, 0, 0}}, 1},               // beyond it
      {{{1, 2.0f, 0, 0}, {-1, 0, 0, 0}}, 1},                // another triangle
      {{{0, nan, 0, 0}, {-1, 0, 0, 0}}, 1},                 // a distance that is no number
      {{{0, 2.0f, 0, 0}, {-1, 7.0f, 0, 0}}, 0},             // a miss's distance is not compared
      {{{0, 2.0f, 0, 0}}, 1},                               // one hit short
      {{{0, 2.0f, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}}, 1}, // one hit over
  };
  for (const Case& c : cases) EXPECT_EQ(countHitMismatches(c.card, reference, 0.001f), c.want) << c.card.size();
  EXPECT_EQ(countHitMismatches({{0, 0.001f, 0, 0}}, {{0, 0.0f, 0, 0}}, 0.001f), 0u);
}

}  // namespace
}  // namespace xk::ray_query_scene_test
