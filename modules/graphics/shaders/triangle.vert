#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"
layout(location = 0) out vec2 uv;
void main() {
  uint v = uint(gl_VertexIndex);
  vec2 p = vec2(float((v << 1) & 2u), float(v & 2u));
  uv = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
