#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;
void main() {
  vec2 c = uv + float(pc.frame) / 1024.0;
  float a = c.x + 0.123, b = c.y + 0.456, d = c.x * c.y + 0.789;
  for (uint i = 0u; i < pc.work; ++i) scalarStep(a, b, d);
  outColor = vec4(fract(0.01 * vec3(a, b, d)), 1.0);
}
