// The ray-query check's fixed scene and rays, the host's answer to them, and the comparison of a
// card's hits with that answer. `HostRay` and `Hit` are laid out as the ray-query shader reads and
// writes them (modules/graphics/shaders/ray_query.comp).
#pragma once

#include <cstdint>
#include <vector>

namespace xk {

// origin, direction, tmin, tmax: 32 bytes.
struct HostRay {
  float ox = 0, oy = 0, oz = 0;
  float dx = 0, dy = 0, dz = 0;
  float tmin = 0, tmax = 0;
};
static_assert(sizeof(HostRay) == 32, "HostRay is the shader's 32-byte record");

// The index of the hit triangle (-1 for a miss), the distance along the ray and the barycentric
// coordinates of the hit: 16 bytes, the same on host and card. A miss is {-1, 0, 0, 0}.
struct Hit {
  int32_t prim = -1;
  float t = 0, u = 0, v = 0;
};
static_assert(sizeof(Hit) == 16, "Hit is the shader's 16-byte record");

// n x n cells on the plane z = 2, two triangles per cell (nine floats each), rows outer.
std::vector<float> makeTriangleGrid(int n);
// One ray per cell along +z from (j + 0.3, i + 0.3, 0), tmin 0, tmax 100; ray k = i * n + j.
std::vector<HostRay> makeRayGrid(int n);

// The closest triangle of every ray by a single-precision Moller-Trumbore test (the lower index wins
// a tie); {-1, 0, 0, 0} when none is met within (tmin, tmax).
std::vector<Hit> referenceHits(const std::vector<float>& scene, const std::vector<HostRay>& rays);

// Rays on which the card and the reference disagree: the difference of the two lengths, plus each
// ray whose primitive differs or whose distance is not within `tolerance` of the reference's (a
// distance that is not a number never is). u and v are not compared.
uint64_t countHitMismatches(const std::vector<Hit>& card, const std::vector<Hit>& reference, float tolerance);

}  // namespace xk
