#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
// The layer grid of the raymarch (64 x 32) and fur-grid (128 x 128, GRID: grid_n, WIDE: with the
// eight wide outputs) scenes; one instance is one layer.
layout(location = 0) out vec2 frag_uv;
layout(location = 1) flat out uint layer_seed;
#ifdef WIDE
layout(location = 2) out vec4 wide[8];
#endif
void main() {
#if defined(RAYMARCH)
  uint C = 64u, R = 32u;
#elif defined(GRID)
  uint C = pc.grid_n == 0u ? 128u : pc.grid_n, R = C;
#else
  uint C = 128u, R = 128u;
#endif
  uint inst = uint(gl_InstanceIndex);
  vec2 p = layerGridPosition(uint(gl_VertexIndex), C, R);
  float z = layerDepth(inst);
  gl_Position = vec4(p, z, 1.0);
  frag_uv = p * 0.5 + 0.5;
  layer_seed = layerSeed(inst);
#ifdef WIDE
  float s = float(layer_seed & 1023u) * 0.000977 + float(pc.frame & 255u) * 0.0039;
  for (int k = 1; k <= 8; ++k) {
    float fk = float(k);
    wide[k - 1] = vec4(p.x * fk + s, p.y * fk - s, fract(p.x * p.y * fk + s), fract(z * fk + p.x - s));
  }
#endif
}
