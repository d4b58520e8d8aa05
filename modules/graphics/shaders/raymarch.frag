#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#include "common.glsl"
layout(set = 0, binding = 0) uniform sampler2D glowTex;
layout(set = 0, binding = 1) uniform sampler2D traceTex;
layout(location = 0) in vec2 frag_uv;
layout(location = 1) flat in uint layer_seed;
layout(location = 0) out vec4 outColor;
void main() {
  uvec2 xy = uvec2(gl_FragCoord.xy);
  float h = h01(ihash(xy.x * 1973u + xy.y * 9277u + layer_seed));
  const f16vec2 K = f16vec2(0.99658, 0.99512);
  f16vec2 a0 = f16vec2(h, h + 0.13);
  f16vec2 a1 = f16vec2(1.7 * h + 0.2, 0.3 * h + 0.5);
  f16vec2 a2 = f16vec2(frag_uv + vec2(0.1, 0.2));
  f16vec2 a3 = f16vec2(0.7 * h + 0.3, 1.3 * h + 0.05);
  f16vec2 pert = f16vec2(0.03099, 0.017);
  float s0 = 2.0 * h - 1.0, s1 = 0.7 + 0.3 * h, s2 = frag_uv.x + 0.1, s3 = frag_uv.y + 0.2;
  uint u = layer_seed ^ 0x9E3779B9u;
  vec2 tuv = vec2(h, fract(1.618034 * h + float(layer_seed & 0xFFFFu) * 1.52588e-5));
  uint stride = max(uint(pc.quad_px), 1u);
  vec3 sum = vec3(0.0);
  for (uint i = 0u; i < pc.work; ++i) {
    a0 = fma(a0, K, pert);
    a1 = fma(a1, K, float16_t(0.002) * a0 + pert);
    a2 = fma(a2, K, pert);
    a3 = fma(a3, K, float16_t(0.002) * a2 + pert);
    pert = fma(pert, f16vec2(0.5), float16_t(0.01) * a1 + f16vec2(0.011, 0.007));
    s0 = sin(1.7 * s0 + 0.3);
    s1 = exp2(0.9 * fract(s1) - 0.5);
    s2 = inversesqrt(abs(s2) + 0.5) + 0.001 * s3;
    s3 = fract(1.618 * s3 + 0.01 * s0);
    u = (u * 1664525u + 1013904223u) ^ (u >> 15);
    if (pc.textured != 0u && i % stride == 0u) {
      vec4 t = textureGrad(traceTex, tuv, vec2(0.0156, 0.0), vec2(0.0, 0.000977));
      tuv = fract(tuv + vec2(0.618034, 0.381966));
      sum += t.rgb;
      a0 = fma(f16vec2(t.rg), f16vec2(0.02), a0);
    }
  }
  f16vec2 all16 = a0 + a1 + a2 + a3;
  float halves = float(all16.x) + float(all16.y);
  outColor = vec4(fract(sum + vec3(halves, s0 + s1 + s2 + s3, float(u & 0xFFFFu) * 1.526e-5)), 1.0);
}
