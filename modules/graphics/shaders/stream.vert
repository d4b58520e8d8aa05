#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) in vec4 in_pos;
layout(location = 1) in vec4 in_a1;
layout(location = 2) in vec4 in_a2;
layout(location = 3) in vec4 in_a3;
layout(location = 4) in vec4 in_a4;
layout(location = 5) in vec4 in_a5;
layout(location = 6) in vec4 in_a6;
layout(location = 7) in vec4 in_a7;
layout(location = 0) out vec4 fold;
void main() {
  float j = float(uint(gl_InstanceIndex) & 15u) * 0.001;
  gl_Position = vec4(in_pos.xy, fract(in_pos.z + j), 1.0);
  fold = in_a1 + in_a2 / 2.0 + in_a3 / 4.0 + in_a4 / 8.0 + in_a5 / 16.0 + in_a6 / 32.0 + in_a7 * (1.0 / 64.0 + j);
}
