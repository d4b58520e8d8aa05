// The graphics determinism scan's scene, generated on the host from fixed formulas so that it is the
// same on every run and every card: a 49 x 49 height-field mesh, an albedo texture, a detail texture
// (BC1 blocks where the device samples them) and eight camera/light setups. Integer arithmetic is on
// uint32 and wraps; floating point is single precision; matrices are column-major.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace xk {

struct SceneVertex {
  float position[3];
  float normal[3];
  float uv[2];
};
static_assert(sizeof(SceneVertex) == 32, "the vertex layout the scan's shaders read");

using Mat4 = std::array<float, 16>;  // column-major: element (row r, column c) at c * 4 + r

// One camera/light setup as the shaders read it (240 bytes, the stride of their uniform array).
struct VariantData {
  Mat4 viewProj;
  Mat4 lightViewProj;
  Mat4 lightViewProjTex;
  float lightDir[4];  // xyz: towards the light; w: ambient
  float camPos[4];    // xyz: the eye; w: specular exponent
  uint32_t params[4]; // x: seed, y: 8
};
static_assert(sizeof(VariantData) == 240, "the scan's uniform stride");

inline constexpr uint32_t kSceneVertices = 2401;
inline constexpr uint32_t kSceneIndices = 13824;
inline constexpr uint32_t kSceneSetups = 8;

void buildSceneMesh(std::vector<SceneVertex>& vertices, std::vector<uint32_t>& indices);
// R8G8B8A8 texels of 8 levels (256 ... 2), level after level; `offsets` the byte offset of each.
void buildAlbedoTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets);
// The detail texture's 7 levels (256 ... 4) as R8G8B8A8 texels, for a device without BC sampling.
void buildDetailTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets);
// The same 7 levels as BC1 blocks (colour0, colour1, index word; little-endian), every block in
// four-colour mode (colour0 > colour1).
void buildBc1DetailTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets);
VariantData sceneVariant(uint32_t setup);

Mat4 lookAtMatrix(const float eye[3], const float target[3], const float up[3]);
Mat4 multiplyMat4(const Mat4& a, const Mat4& b);

}  // namespace xk
