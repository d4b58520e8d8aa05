#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) out vec2 sprite_uv;
layout(location = 1) out vec2 trace_uv;
layout(location = 2) out float brightness;
layout(location = 3) out float hue;
#ifdef EMBER
layout(location = 4) flat out uint fetcher;
#endif
void main() {
  uint id = uint(gl_InstanceIndex);
  vec2 corner = kCorners[uint(gl_VertexIndex) % 6u];
  uint tile = ihash(id) % 64u;
  vec2 t = vec2(float(tile & 7u), float((tile >> 3) & 7u));
  bool horizontal = (ihash(2u * id + 1u) & 1u) == 0u;
  float lane = h01(3u * id + 7u);
  float speed = 0.003 + 0.02 * h01(5u * id);
  float along = fract(h01(7u * id + 1u) + float(pc.frame) * speed);
  vec2 inTile = horizontal ? vec2(along, lane) : vec2(lane, along);
  vec2 centre = (t / 8.0) * 2.0 - 1.0 + 0.25 * inTile;
  vec2 half_size = vec2(pc.quad_px * pc.ndc_x, pc.quad_px * pc.ndc_y);
  sprite_uv = corner * 0.5 + 0.5;
  brightness = 0.4 + 0.6 * h01(11u * id + 3u);
  hue = h01(13u * id + 5u);
#ifdef EMBER
  uint mix_n = max(pc.mem_mix, 1u);
  bool fetch = (id % mix_n) == 0u;
  if (pc.mem_stripe > 0u) {
    float w = float(pc.mem_stripe) * pc.ndc_x;
    uint g = max(pc.mem_gpcs, 1u);
    float hw = pc.quad_px * pc.ndc_x;
    vec2 k = floor((centre + 1.0) / w);
    vec2 phase = vec2(float(pc.mem_phase % g), float((pc.mem_phase / g) % g));
    vec2 kt = floor(k / float(g)) * float(g) + phase;
    vec2 local = clamp(fract((centre + 1.0) / w), hw / w, 1.0 - hw / w);
    centre = -1.0 + (kt + local) * w;
  } else {
    centre.x = 0.3 * centre.x + (fetch ? -0.65 : 0.65);
  }
  gl_Position = vec4(centre + corner * half_size, h01(23u * id + 13u), 1.0);
  trace_uv = vec2(h01(17u * id + 9u + 131u * pc.frame), h01(19u * id + 11u + 197u * pc.frame)) + 0.02 * sprite_uv;
  fetcher = fetch ? 1u : 0u;
#else
  gl_Position = vec4(centre + corner * half_size, 0.0, 1.0);
  trace_uv = (centre * 0.5 + 0.5) * 8.0 + vec2(float(pc.frame) * 0.0009, 0.0);
#endif
}
