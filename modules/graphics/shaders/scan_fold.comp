#version 460
// The determinism scan's fold: the sum of the first arg.x partials, written to p[arg.y].
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 3, std430) buffer Partials { float p[]; };

layout(push_constant) uniform Args { uvec4 arg; };

shared float s_sum[256];

void main() {
  uint i = gl_LocalInvocationIndex;
  float sum = 0.0;
  for (uint k = i; k < arg.x; k += 256u) sum += p[k];
  s_sum[i] = sum;
  barrier();
  for (uint s = 128u; s > 0u; s >>= 1) {
    if (i < s) s_sum[i] += s_sum[i + s];
    barrier();
  }
  if (i == 0u) p[arg.y] = s_sum[0];
}
