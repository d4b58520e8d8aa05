/*
 * Fills host-side buffers with procedurally generated scene data: a grid mesh displaced by a sine
 * height field, mip chains whose bytes come from multiply-and-xor hashes of texel or block
 * coordinates, and camera and light matrices for a numbered setup. The three texture builders
 * share one contract: they clear both output vectors, then append each level straight after the
 * last and note where it starts. Nothing is kept between calls, so they can run in any order.
 * sceneVariant is the consumer of the two matrix functions, and its results rely on their
 * column-major layout.
 */
#include "modules/graphics/scan_scene.h"

#include <cmath>
#include <cstring>

namespace xk {

namespace {

constexpr float kPi = 3.14159265358979f;

// Defined for any input, so the mesh builder can sample one grid step outside 0..1 at the borders.
// The two amplitudes bound the result to -0.37..0.37.
float height(float u, float w) {
  return 0.09f * std::sin(2.0f * kPi * (3.0f * u + 2.0f * w)) +
         0.28f * std::sin(2.0f * kPi * 1.5f * u) * std::cos(2.0f * kPi * 1.25f * w);
}

void normalize3(float v[3]) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero vector stays zero instead of turning into NaNs.
  if (len == 0.0f) return;
  for (int i = 0; i < 3; ++i) v[i] /= len;
}

void cross3(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

float& at(Mat4& m, int row, int col) { return m[static_cast<size_t>(col * 4 + row)]; }

void pushTexel(std::vector<uint8_t>& bytes, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  bytes.push_back(r);
  bytes.push_back(g);
  bytes.push_back(b);
  bytes.push_back(a);
}

// Appends the low n bytes, lowest first: 0x1234 with n = 2 gives 34 12. n must not exceed 4, since
// a shift of 32 or more is undefined.
void pushLe(std::vector<uint8_t>& bytes, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void buildSceneMesh(std::vector<SceneVertex>& vertices, std::vector<uint32_t>& indices) {
  constexpr float d = 1.0f / 48.0f;
  vertices.clear();
  indices.clear();
  vertices.reserve(kSceneVertices);
  indices.reserve(kSceneIndices);
  for (int i = 0; i <= 48; ++i) {
    const float w = static_cast<float>(i) / 48.0f;
    for (int j = 0; j <= 48; ++j) {
      const float u = static_cast<float>(j) / 48.0f;
      SceneVertex v{};
      v.position[0] = 2.0f * u - 1.0f;
      v.position[1] = height(u, w);
      v.position[2] = 2.0f * w - 1.0f;
      // Central differences two grid steps apart. Positions span 2 units, so that distance is 2 *
      // 2/48 = 1/12 in x or z, which is why y is 1/12; a flat spot normalizes to (0, 1, 0), and
      // the length can't be zero.
      v.normal[0] = -(height(u + d, w) - height(u - d, w));
      v.normal[1] = 1.0f / 12.0f;
      v.normal[2] = -(height(u, w + d) - height(u, w - d));
      normalize3(v.normal);
      v.uv[0] = 4.0f * u;
      v.uv[1] = 4.0f * w;
      vertices.push_back(v);
    }
  }
  for (uint32_t r = 0; r < 48; ++r) {
    for (uint32_t c = 0; c < 48; ++c) {
      const uint32_t k = 49 * r + c;
      // Two triangles per cell, both counter-clockwise seen from above. The first cell gives 0,
      // 49, 1 and 1, 49, 50; the last has k = 2350 and ends at vertex 2400, the final one.
      for (uint32_t idx : {k, k + 49, k + 1, k + 1, k + 49, k + 50}) indices.push_back(idx);
    }
  }
}

void buildAlbedoTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets) {
  bytes.clear();
  offsets.clear();
  for (uint32_t level = 0; level < 8; ++level) {
    offsets.push_back(bytes.size());
    const uint32_t n = 256u >> level;
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        const uint32_t v = (y * 40503u) ^ (level * 0x85EBCA77u) ^ (x * 0x9E3779B1u);
        // The top 7 bits with bit 6 forced on keep alpha within 64..127; the texel at (0, 0) of
        // level 0 becomes 0, 0, 0, 64.
        pushTexel(bytes, v & 255u, (v >> 8) & 255u, (v >> 16) & 255u, static_cast<uint8_t>((v >> 25) | 0x40u));
      }
    }
  }
}

void buildDetailTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets) {
  bytes.clear();
  offsets.clear();
  for (uint32_t level = 0; level < 7; ++level) {
    offsets.push_back(bytes.size());
    const uint32_t n = 256u >> level;
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        const uint32_t v = (y * 0x27D4EB2Fu) ^ (level * 0x165667B1u) ^ (x * 0xC2B2AE3Du);
        pushTexel(bytes, v & 255u, (v >> 8) & 255u, (v >> 16) & 255u, 255);
      }
    }
  }
}

void buildBc1DetailTexture(std::vector<uint8_t>& bytes, std::vector<uint64_t>& offsets) {
  bytes.clear();
  offsets.clear();
  for (uint32_t level = 0; level < 7; ++level) {
    offsets.push_back(bytes.size());
    // Level 6 is 4 texels wide and gives one block; a further level would give 2 / 4 = 0 blocks.
    const uint32_t blocks = (256u >> level) / 4;
    for (uint32_t r = 0; r < blocks; ++r) {
      for (uint32_t c = 0; c < blocks; ++c) {
        const uint32_t e = (r * 0xC2B2AE3Du) ^ (level * 0x27D4EB2Fu) ^ (c * 0x85EBCA77u);
        uint32_t c0 = e & 0xFFFFu, c1 = e >> 16;
        // Puts the larger endpoint first, since equal or ascending endpoints would select BC1's
        // three-colour mode. Raising the larger by one also separates equal pairs: 5, 5 becomes 6,
        // 5 and 3, 9 becomes 10, 3. At 0xFFFF there is no room to add, hence the special cases.
        if (c0 <= c1) {
          if (c0 == 0xFFFFu && c1 == 0xFFFFu) {
            c0 = 0xFFFFu;
            c1 = 0xFFFEu;
          } else {
            const uint32_t old0 = c0, old1 = c1;
            c1 = old0;
            c0 = old1 == 0xFFFFu ? 0xFFFFu : old1 + 1;
          }
        }
        pushLe(bytes, c0, 2);
        pushLe(bytes, c1, 2);
        pushLe(bytes, (level * 0x3C6EF35Fu) ^ (r * 40503u) ^ (c * 0x9E3779B1u), 4);
      }
    }
  }
}

// Builds a right-handed view that looks down -z, with the eye moved to the origin. `up` must not
// be parallel to the line of sight: the cross product would be zero and the x and y rows would
// collapse.
Mat4 lookAtMatrix(const float eye[3], const float target[3], const float up[3]) {
  float z[3] = {eye[0] - target[0], eye[1] - target[1], eye[2] - target[2]};
  normalize3(z);
  float x[3];
  cross3(up, z, x);
  normalize3(x);
  float y[3];
  cross3(z, x, y);
  Mat4 m{};
  const float* rows[3] = {x, y, z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) at(m, r, c) = rows[r][c];
    at(m, r, 3) = -dot3(rows[r], eye);
  }
  at(m, 3, 3) = 1.0f;
  return m;
}

// Returns a * b, so for column vectors b acts first; sceneVariant passes the projection as a and
// the view as b.
Mat4 multiplyMat4(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[static_cast<size_t>(k * 4 + r)] * b[static_cast<size_t>(c * 4 + k)];
      out[static_cast<size_t>(c * 4 + r)] = sum;
    }
  }
  return out;
}

VariantData sceneVariant(uint32_t setup) {
  const float a = static_cast<float>(setup);
  const float target[3] = {0.0f, 0.15f, 0.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  VariantData v{};

  // Steps of 45 degrees take setups 0 to 7 once round the scene.
  const float angle = a * kPi / 4.0f + 0.6f;
  const float eye[3] = {4.6f * std::cos(angle), 0.35f * std::sin(1.3f * a) + 2.1f, 4.6f * std::sin(angle)};
  const float cot = 1.0f / std::tan(0.45f);
  Mat4 proj{};
  at(proj, 0, 0) = cot;
  // Negated because Vulkan's clip space has y pointing down. The depth terms below map view z =
  // -0.15 to 0 and z = -24 to 1 after the divide by w = -z.
  at(proj, 1, 1) = -cot;
  at(proj, 2, 2) = -1.0062892f;
  at(proj, 2, 3) = -0.1509434f;
  at(proj, 3, 2) = -1.0f;
  v.viewProj = multiplyMat4(proj, lookAtMatrix(eye, target, up));

  const float light_angle = a * kPi / 6.0f + 1.1f;
  float d[3] = {0.7f * std::cos(light_angle), 0.85f, 0.7f * std::sin(light_angle)};
  normalize3(d);
  const float light[3] = {7.0f * d[0], 7.0f * d[1], 7.0f * d[2]};
  Mat4 ortho{};
  // Covers 4.5 units to each side of the light's axis; view z from -0.1 to -16 maps to depth 0..1.
  at(ortho, 0, 0) = 2.0f / 9.0f;
  at(ortho, 1, 1) = -2.0f / 9.0f;
  at(ortho, 2, 2) = -1.0f / 15.9f;
  at(ortho, 2, 3) = -0.1f / 15.9f;
  at(ortho, 3, 3) = 1.0f;
  v.lightViewProj = multiplyMat4(ortho, lookAtMatrix(light, target, up));
  // Maps clip x and y from -1..1 to texture coordinates 0..1 and leaves depth alone. No flip is
  // needed here, as the light projection has already flipped y.
  Mat4 bias{};
  at(bias, 0, 0) = 0.5f;
  at(bias, 1, 1) = 0.5f;
  at(bias, 2, 2) = 1.0f;
  at(bias, 0, 3) = 0.5f;
  at(bias, 1, 3) = 0.5f;
  at(bias, 3, 3) = 1.0f;
  v.lightViewProjTex = multiplyMat4(bias, v.lightViewProj);

  for (int i = 0; i < 3; ++i) {
    v.lightDir[i] = d[i];
    v.camPos[i] = eye[i];
  }
  v.lightDir[3] = 0.15f + 0.02f * a;
  // Cycles through 24, 32 and 40.
  v.camPos[3] = static_cast<float>((setup % 3) * 8 + 24);
  v.params[0] = 97 * setup + 13;
  v.params[1] = 8;
  return v;
}

}  // namespace xk
