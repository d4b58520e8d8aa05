#version 460
// The determinism scan's shadow pass: the instances' depth from the light.
#include "scan_common.glsl"

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec3 inNrm;
layout(location = 2) in vec2 inUv;

void main() {
  VariantData s = v[pc.variant & 7u];
  mat3 rot;
  vec3 offset;
  float scale;
  xkInstanceXform(uint(gl_InstanceIndex), s.params.x, rot, offset, scale);
  vec3 world = rot * (inPos * scale) + offset;
  gl_Position = s.lightViewProj * vec4(world, 1.0);
}
