#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) out vec2 tube_uv;
layout(location = 1) out vec3 normal_vs;
layout(location = 2) out float shell_fade;
const float kTau = 6.28318530718;
void main() {
  uint v = uint(gl_VertexIndex);
  uint inst = uint(gl_InstanceIndex);
  uint quad = v / 6u, corner = v % 6u;
  uint segment = quad / 8u, ring = quad % 8u;
  float ds = (corner == 1u || corner == 4u || corner == 5u) ? 1.0 : 0.0;
  float dr = (corner == 2u || corner == 3u || corner == 5u) ? 1.0 : 0.0;
  float t = kTau * (float(segment) + ds) / 96.0;
  float phi = kTau * (float(ring) + dr) / 8.0;
  float r = 2.0 + cos(3.0 * t);
  vec3 P = 0.3 * vec3(r * cos(2.0 * t), r * sin(2.0 * t), sin(3.0 * t));
  vec3 T = normalize(vec3(-3.0 * sin(3.0 * t) * cos(2.0 * t) - 2.0 * r * sin(2.0 * t),
                          -3.0 * sin(3.0 * t) * sin(2.0 * t) + 2.0 * r * cos(2.0 * t), 3.0 * cos(3.0 * t)));
  vec3 N = normalize(cross(T, vec3(0.0, 0.0, 1.0)));
  vec3 B = cross(T, N);
  vec3 around = N * cos(phi) + B * sin(phi);
#ifdef FUR_TORUS
  float shell = float(inst);
  float rot = 0.004 * float(pc.frame);
  float radius = 0.22 + shell * 0.006 * max(pc.quad_px, 1.0) / 18.0;
  float uv_offset = 0.0;
  vec2 centre = vec2(0.0);
  float scale = 0.92;
  shell_fade = 1.0 / (1.0 + 0.03 * shell);
#else
  float shell = float(inst % 8u);
  uint kid = inst / 8u;
  uint tile = ihash(kid) % 4u;
  vec2 jitter = 0.35 + 0.3 * vec2(h01(5u * kid + 1u), h01(7u * kid + 3u));
  vec2 centre = vec2(float(tile & 1u), float((tile >> 1) & 1u)) + jitter - 1.0;
  float rot = 0.004 * float(pc.frame) + kTau * h01(11u * kid + 7u);
  float radius = 0.16 + shell * 0.012 * max(pc.quad_px, 1.0) / 18.0;
  float uv_offset = float(ihash(kid) & 1023u);
  float scale = 0.42;
  shell_fade = 1.0 / (1.0 + 0.1 * shell);
#endif
  vec3 world = P + around * radius;
  float cy = cos(rot), sy = sin(rot);
  world = vec3(cy * world.x + sy * world.z, world.y, -sy * world.x + cy * world.z);
  float cx = cos(0.7 * rot), sx = sin(0.7 * rot);
  world = vec3(world.x, cx * world.y - sx * world.z, sx * world.y + cx * world.z);
  gl_Position = vec4(centre + scale * world.xy, 0.45 * world.z + 0.5, 1.0);
  tube_uv = vec2(8.0 * t / kTau + uv_offset, phi / kTau + 0.09 * shell);
  normal_vs = around;
}
