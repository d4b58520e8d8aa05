#version 460
#extension GL_GOOGLE_include_directive : require
#ifdef SM_ID
#extension GL_NV_shader_sm_builtins : require
#endif
#include "common.glsl"
layout(set = 0, binding = 0) uniform sampler2D glowTex;
layout(set = 0, binding = 1) uniform sampler2D traceTex;
layout(location = 0) in vec2 sprite_uv;
layout(location = 1) in vec2 trace_uv;
layout(location = 2) in float brightness;
layout(location = 3) in float hue;
layout(location = 4) flat in uint fetcher;
layout(location = 0) out vec4 outColor;
void main() {
  uvec2 xy = uvec2(gl_FragCoord.xy);
  uint base = ihash((xy.x * 1973u) ^ (xy.y * 9277u) ^ floatBitsToUint(trace_uv.x) ^ (pc.frame * 0x9E3779B9u));
  uint mask = uint(textureSize(traceTex, 0).x) - 1u;
  uint hotM = (1u << pc.mem_hot) - 1u;
  uvec2 hotBase = uvec2(ihash(pc.frame), ihash(pc.frame ^ 0x27D4EB2Fu)) & mask;
  uint s[8];
  uvec2 cc[8];
  vec4 a[8];
  for (uint c = 0u; c < 8u; ++c) {
    s[c] = ihash(base ^ (c * 0x9E3779B9u + 0x85EBCA6Bu));
    cc[c] = uvec2(s[c] ^ (s[c] >> 16), (s[c] * 0x9E3779B9u) >> 8) & mask;
    a[c] = vec4(0.0);
  }
  float f0 = brightness + 0.11, f1 = trace_uv.y + 0.456;
  vec3 g = vec3(1.0);
  float ga = 1.0;
  if (pc.textured != 0u) {
    vec2 d = 2.0 * sprite_uv - 1.0;
    float fall = clamp(1.0 - length(d), 0.0, 1.0);
    float core = fall * fall * fall;
    float sparkle = 0.85 + 0.15 * sin(31.0 * (d.x + d.y));
    g = vec3(core * sparkle, 0.8 * core * sparkle, 0.4 * core + 0.3 * fall);
    ga = fall * fall;
    if (fetcher != 0u) {
      for (uint w = 0u; w < pc.work; ++w) {
        for (uint c = 0u; c < 8u; ++c) {
          s[c] = s[c] * 1664525u + 1013904223u;
          uint r = s[c];
          cc[c].x += 32u;
          uvec2 at = ((r >> 20) & 1023u) < pc.mem_cold ? (cc[c] & mask) : ((hotBase + (uvec2(r, r >> 12) & hotM)) & mask);
          a[c] += texelFetch(traceTex, ivec2(at), 0);
        }
        for (uint m = 0u; m < pc.mem_alu; ++m) {
          f0 = fma(f0, 0.9999997, 0.001 * f1);
          f1 = fma(f1, 0.99999958, 0.0007);
          if ((m & 3u) == 3u) f0 += 0.01 * sin(f1);
        }
      }
    } else if (pc.mem_ftap > 0u) {
      uint s1 = ihash(base ^ 0xB5297A4Du);
      vec4 t = vec4(0.0);
      for (uint k = 0u; k < pc.mem_ftap; ++k) {
        s1 = s1 * 1664525u + 1013904223u;
        t += texelFetch(traceTex, ivec2((hotBase + (uvec2(s1, s1 >> 12) & hotM)) & mask), 0);
      }
      f0 += fract(0.001 * (t.x + t.y));
    }
  }
  if (pc.mem_smid != 0u) {
#ifdef SM_ID
    uint parity = gl_SMIDNV & 1u;
#else
    uint parity = ihash(xy.x ^ (xy.y << 16)) & 1u;
#endif
    bool heavy = pc.mem_smid == 3u || (pc.mem_smid == 1u && parity == 1u) || (pc.mem_smid == 2u && parity == 0u);
    if (heavy) {
      vec4 p = vec4(brightness + 0.123, sprite_uv.y + 0.456, 0.11 * trace_uv.x + 0.789, 0.271);
      vec4 q = p.wzyx + 0.331;
      for (uint i = 0u; i < 32u * pc.work; ++i) vectorStep(p, q);
      f0 += fract(p.x + q.w);
    }
  }
  vec4 A = a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
  vec3 acc = fetcher != 0u ? A.rgb / (8.0 * float(max(pc.work, 1u))) : vec3(1.0);
  float energy = ga * brightness * (0.4 + 0.2 * fract(A.x + f0 + f1));
  outColor = vec4(hsv2rgb(hue) * g * acc * energy, energy);
}
