#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) in vec4 fold;
layout(location = 0) out vec4 outColor;
void main() {
  vec4 p = 0.8 * fract(fold) + 0.1;
  for (uint i = 0u; i < pc.work; ++i) p = fract(1.0000001 * p + 0.001 * p.wxyz);
  outColor = vec4(p.xyz, 1.0);
}
