#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(set = 0, binding = 0) uniform sampler2D glowTex;
layout(set = 0, binding = 1) uniform sampler2D traceTex;
layout(location = 0) in vec2 sprite_uv;
layout(location = 1) in vec2 trace_uv;
layout(location = 2) in float brightness;
layout(location = 3) in float hue;
layout(location = 0) out vec4 outColor;
void main() {
  vec3 g = vec3(1.0);
  float ga = 1.0;
  float seed = sprite_uv.x + sprite_uv.y;
  if (pc.textured != 0u) {
    vec4 G = texture(glowTex, sprite_uv);
    vec4 T = texture(traceTex, trace_uv);
    g = G.rgb * T.rgb;
    ga = G.a;
    seed = G.r * T.r + 0.123;
  }
  float a = seed, b = sprite_uv.x + 0.456, d = sprite_uv.y * seed + 0.789;
  for (uint i = 0u; i < pc.work; ++i) scalarStep(a, b, d);
  float energy = ga * brightness * (0.5 + 0.5 * fract(a));
  outColor = vec4(hsv2rgb(hue) * g * energy, energy);
}
