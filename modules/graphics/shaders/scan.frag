#version 460
// The determinism scan's shading: textured, shadowed, specular and rim-lit; or, in probe mode, a
// pattern fixed by the position relative to a copy's origin and by the instance.
#include "scan_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D uAlbedo;
layout(set = 0, binding = 2) uniform sampler2D uDetail;
layout(set = 0, binding = 3) uniform sampler2DShadow uShadow;

layout(location = 0) in vec3 v_world;
layout(location = 1) in vec3 v_nrm;
layout(location = 2) in vec2 v_uv;
layout(location = 3) in vec4 v_shadow;
layout(location = 4) in vec4 v_tint;
layout(location = 5) flat in uvec2 v_flat;

layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;

void main() {
  if (pc.probe != 0u) {
    uint o = pc.probe - 1u;
    ivec2 xy = ivec2(gl_FragCoord.xy) - ivec2(int(o & 0xFFFFu), int(o >> 16));
    uint h = (uint(xy.x) * 2654435761u) ^ (uint(xy.y) * 40503u) ^ (v_flat.x * 73856093u) ^ (v_flat.y * 19349663u);
    vec4 texel = texelFetch(uAlbedo, ivec2(xy.x & 255, xy.y & 255), 0);
    vec3 c = texel.rgb * vec3(float(h & 255u), float((h >> 8) & 255u), float((h >> 16) & 255u)) / 255.0;
    outColor = vec4(c, 1.0);
    outNormal = vec4(c, 1.0);
    return;
  }
  VariantData s = v[pc.variant & 7u];
  vec4 alb = texture(uAlbedo, v_uv);
  vec3 det = texture(uDetail, 2.0 * v_uv).rgb;
  if (pc.pass == 0u && alb.a < 0.28) discard;
  vec3 n = normalize(v_nrm);
  vec3 l = normalize(s.lightDir.xyz);
  vec3 eye = normalize(s.camPos.xyz - v_world);
  vec3 halfway = normalize(l + eye);
  float ndl = max(dot(n, l), 0.0);
  float shadow = textureProj(uShadow, v_shadow);
  float spec = pow(max(dot(n, halfway), 0.0), s.camPos.w);
  float rim = exp2(-6.0 * max(dot(n, eye), 0.0));
  vec3 base = alb.rgb * det * v_tint.rgb;
  vec3 lit = base * (s.lightDir.w + ndl * shadow) + spec * shadow + base * rim * 0.25;
  float alpha = pc.pass == 1u ? 0.35 + 0.25 * v_tint.r : 0.55 + 0.45 * alb.a;
  outColor = vec4(lit, alpha);
  outNormal = vec4(n * 0.5 + 0.5, spec);
}
