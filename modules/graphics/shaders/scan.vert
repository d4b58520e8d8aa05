#version 460
// The determinism scan's main pass: eight placed, scaled and turned copies of the mesh; the
// translucent pass draws a shell 0.06 above the surface.
#include "scan_common.glsl"

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec3 inNrm;
layout(location = 2) in vec2 inUv;

layout(location = 0) out vec3 v_world;
layout(location = 1) out vec3 v_nrm;
layout(location = 2) out vec2 v_uv;
layout(location = 3) out vec4 v_shadow;
layout(location = 4) out vec4 v_tint;
layout(location = 5) flat out uvec2 v_flat;

void main() {
  VariantData s = v[pc.variant & 7u];
  uint id = uint(gl_InstanceIndex);
  uint seed = s.params.x;
  mat3 rot;
  vec3 offset;
  float scale;
  xkInstanceXform(id, seed, rot, offset, scale);
  vec3 world = rot * (inPos * scale) + offset;
  if (pc.pass == 1u) world += (rot * inNrm) * 0.06;
  gl_Position = s.viewProj * vec4(world, 1.0);
  v_world = world;
  v_nrm = rot * inNrm;
  v_uv = inUv * (1.0 + 0.35 * float(id % 5u));
  v_shadow = s.lightViewProjTex * vec4(world, 1.0);
  uint h = (id * 73856093u) ^ (seed * 19349663u);
  v_tint = vec4(float(h & 255u), float((h >> 8) & 255u), float((h >> 16) & 255u), 255.0) / 255.0;
  v_flat = uvec2(id, seed);
}
