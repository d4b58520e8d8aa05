/*
 * Generates a flat grid of triangles with one ray aimed into each cell, computes the expected hits
 * on the CPU and counts where another hit list differs from them. The functions share no state;
 * they are linked by ordering, since triangle and ray indices follow the same row-by-row cell
 * order.
 */
#include "modules/graphics/ray_query_scene.h"

#include <algorithm>
#include <cmath>

namespace xk {

namespace {

struct V3 {
  float x, y, z;
};
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

void pushVertex(std::vector<float>& out, int x, int y) {
  out.push_back(static_cast<float>(x));
  out.push_back(static_cast<float>(y));
  out.push_back(2.0f);
}

}  // namespace

std::vector<float> makeTriangleGrid(int n) {
  std::vector<float> scene;
  if (n <= 0) return scene;
  // Each cell takes 18 floats: two triangles of nine. The cast comes first so the product is
  // computed in size_t and not in int.
  scene.reserve(static_cast<size_t>(n) * n * 18);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      pushVertex(scene, j, i);
      pushVertex(scene, j + 1, i);
      pushVertex(scene, j, i + 1);
      pushVertex(scene, j + 1, i);
      pushVertex(scene, j + 1, i + 1);
      pushVertex(scene, j, i + 1);
    }
  }
  return scene;
}

std::vector<HostRay> makeRayGrid(int n) {
  std::vector<HostRay> rays;
  if (n <= 0) return rays;
  rays.reserve(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      HostRay r;
      // The 0.3 offsets keep the ray off the cell's edges and diagonal, as 0.3 + 0.3 < 1. Ray k
      // therefore hits the cell's first triangle, index 2k, at t = 2 with u and v about 0.3.
      r.ox = static_cast<float>(j) + 0.3f;
      r.oy = static_cast<float>(i) + 0.3f;
      r.dz = 1.0f;
      r.tmax = 100.0f;
      rays.push_back(r);
    }
  }
  return rays;
}

std::vector<Hit> referenceHits(const std::vector<float>& scene, const std::vector<HostRay>& rays) {
  std::vector<Hit> hits;
  hits.reserve(rays.size());
  const size_t triangles = scene.size() / 9;
  for (const HostRay& ray : rays) {
    const V3 o{ray.ox, ray.oy, ray.oz};
    const V3 d{ray.dx, ray.dy, ray.dz};
    float best = ray.tmax;
    Hit hit;
    for (size_t j = 0; j < triangles; ++j) {
      const float* p = &scene[j * 9];
      const V3 a{p[0], p[1], p[2]}, b{p[3], p[4], p[5]}, c{p[6], p[7], p[8]};
      const V3 e1 = sub(b, a), e2 = sub(c, a);
      const V3 pv = cross(d, e2);
      const float det = dot(e1, pv);
      // Skips rays nearly parallel to the triangle before dividing. The absolute value accepts
      // both facings, which the grid needs: a +z ray on its triangles gives det = -1.
      if (std::fabs(det) < 1e-8f) continue;
      const float inv = 1.0f / det;
      const V3 s = sub(o, a);
      const float u = dot(s, pv) * inv;
      if (u < 0.0f || u > 1.0f) continue;
      const V3 q = cross(s, e1);
      const float v = dot(d, q) * inv;
      if (v < 0.0f || u + v > 1.0f) continue;
      const float t = dot(e2, q) * inv;
      if (ray.tmin < t && t < best) {
        hit = Hit{static_cast<int32_t>(j), t, u, v};
        best = t;
      }
    }
    hits.push_back(hit);
  }
  return hits;
}

uint64_t countHitMismatches(const std::vector<Hit>& card, const std::vector<Hit>& reference, float tolerance) {
  const size_t shorter = std::min(card.size(), reference.size());
  uint64_t count = card.size() > reference.size() ? card.size() - reference.size() : reference.size() - card.size();
  for (size_t i = 0; i < shorter; ++i) {
    if (card[i].prim != reference[i].prim) {
      ++count;
    } else if (card[i].prim >= 0 && !(std::fabs(card[i].t - reference[i].t) <= tolerance)) {
      ++count;
    }
  }
  return count;
}

}  // namespace xk
