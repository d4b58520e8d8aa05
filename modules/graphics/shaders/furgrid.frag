#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
// The fur-grid layers; one variant at most of STREAM, MISS, WIDE, ILP, TAP, TRANS.
layout(set = 0, binding = 0) uniform sampler2D glowTex;
layout(set = 0, binding = 1) uniform sampler2D traceTex;
layout(location = 0) in vec2 frag_uv;
layout(location = 1) flat in uint layer_seed;
#ifdef WIDE
layout(location = 2) in vec4 wide[8];
#endif
layout(location = 0) out vec4 outColor;
#ifdef TAP
const vec2 kSpiral[8] = vec2[8](vec2(0.0, 0.0), vec2(0.0039, 0.0), vec2(-0.0039, 0.0039), vec2(0.0078, -0.0039),
                                vec2(-0.0078, -0.0078), vec2(0.0117, 0.0078), vec2(-0.0117, 0.0117),
                                vec2(0.0156, -0.0117));
#endif
void main() {
  vec2 base_uv = 4.0 * frag_uv + vec2(float(layer_seed & 255u) * 0.004, 0.13);
#if defined(STREAM)
  vec4 T = texture(traceTex, fract(frag_uv * vec2(37.0, 41.0) +
                                   vec2(float(layer_seed & 4095u), float((layer_seed >> 12) & 4095u)) * 0.2441));
#elif defined(TAP)
  uint n = clamp(pc.tap_n, 1u, 8u);
  n = n >= 8u ? 8u : (n >= 4u ? 4u : (n >= 2u ? 2u : 1u));
  float spread = float(clamp(pc.tap_sp, 1u, 64u));
  vec4 T = vec4(0.0);
  for (uint i = 0u; i < n; ++i) T += texture(glowTex, base_uv + kSpiral[i] * spread);
  T /= float(n);
#else
  vec4 T = texture(glowTex, base_uv);
#endif
  float f = T.r + 0.123 * frag_uv.x + 0.19;
#ifdef TRANS
  float tr = 0.0;
  float x = f + 1.0;
  for (uint r = 0u; r < pc.trans_n / 8u; ++r) {
    tr += inversesqrt(x + 0.1) + inversesqrt(x + 0.2) + inversesqrt(x + 0.3) + inversesqrt(x + 0.4);
    tr += exp2(fract(x)) + exp2(fract(tr) - 0.5) + log2(x + 1.0) + log2(tr + 1.0);
    x = fract(tr) + 1.0;
  }
  f += 0.001 * fract(tr);
#endif
#ifdef ILP
  uint lanes = clamp(pc.ilp_n, 1u, 8u);
  uint per_lane = pc.work / lanes;
  float chain[8];
  for (uint k = 0u; k < 8u; ++k) chain[k] = f + 0.01 * float(k);
  for (uint i = 0u; i < per_lane; ++i) {
    for (uint k = 0u; k < lanes; ++k) chain[k] = fma(chain[k], 0.9999997, 0.0007);
  }
  float folded = 0.0;
  for (uint k = 0u; k < lanes; ++k) folded += chain[k];
  f = folded / float(lanes);
#else
  for (uint i = 0u; i < pc.work; ++i) f = fma(f, 0.9999997, 0.0007);
#endif
  float w = 0.0;
#ifdef WIDE
  for (uint k = 0u; k < min(pc.wide_n, 8u); ++k) w += dot(wide[k], vec4(0.25));
#endif
  float alpha = 0.08 + 0.42 * fract(7.0 * T.g + 3.0 * frag_uv.y + float(layer_seed & 1023u) * 0.001 + 0.01 * f + 0.01 * w);
  vec3 colour = T.rgb * (0.5 + 0.5 * frag_uv.x) + vec3(0.2, 0.15, 0.1) * fract(f + 0.001 * w);
#ifdef MISS
  uint size = uint(textureSize(traceTex, 0).x);
  uvec2 xy = uvec2(gl_FragCoord.xy);
  uint hh = layer_seed * 2654435761u + xy.x * 40503u + xy.y * 65537u;
  hh ^= hh >> 13;
  hh *= 0x85EBCA77u;
  hh ^= hh >> 15;
  uvec2 base = uvec2(hh >> 16, hh & 0xFFFFu) & (size - 1u);
  vec4 fetched = vec4(0.0);
  uint taps = pc.mem_ftap >= 8u ? 8u : (pc.mem_ftap >= 4u ? 4u : 0u);
  for (uint i = 0u; i < taps; ++i) fetched += texelFetch(traceTex, ivec2((base + uvec2(1021u * i, 769u * i)) & (size - 1u)), 0);
  colour += fetched.rgb * 0.0001;
#endif
  outColor = vec4(colour, alpha);
}
