#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(set = 0, binding = 0) uniform sampler2D glowTex;
layout(set = 0, binding = 1) uniform sampler2D traceTex;
layout(location = 0) in vec2 tube_uv;
layout(location = 1) in vec3 normal_vs;
layout(location = 2) in float shell_fade;
layout(location = 0) out vec4 outColor;
void main() {
  vec3 n = normalize(normal_vs);
  vec4 T0 = vec4(0.6), T1 = vec4(0.4);
  if (pc.textured != 0u) {
    T0 = texture(traceTex, tube_uv);
    T1 = texture(traceTex, 3.7 * tube_uv + vec2(0.0007 * float(pc.frame), 0.13));
    if (fract(17.0 * T0.g + 5.0 * tube_uv.y) > shell_fade + 0.35) discard;
  }
  float seed = T0.r * T1.g + 0.25 * n.x + 0.123;
  vec4 p = vec4(seed, n.y + 0.456, 0.11 * tube_uv.x + 0.789, shell_fade + 0.271);
  vec4 q = p.wzyx + 0.331;
  for (uint i = 0u; i < pc.work; ++i) vectorStep(p, q);
  vec3 colour = (0.6 * T0.rgb + 0.4 * T1.rgb) * (0.35 + 0.65 * abs(n.z)) * (0.6 + 0.4 * fract(p.x + q.w));
  outColor = vec4(colour * shell_fade, shell_fade);
}
