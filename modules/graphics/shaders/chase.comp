#version 460
// A pointer chase through the stream buffer beside the graphics work.
layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;
layout(push_constant) uniform CPC {
  uint iters;
  uint mask;
  uint seed;
  uint alu;
  uint mlp;
} cpc;
layout(set = 0, binding = 0) readonly buffer Chase { uint words[]; };
layout(set = 0, binding = 1) writeonly buffer Sink { uint sink[]; };
void main() {
  uint cur0 = (gl_GlobalInvocationID.x * 2654435761u + cpc.seed) & cpc.mask;
  uint cur1 = (cur0 * 2654435769u + 0x85EBCA6Bu) & cpc.mask;
  uint cur2 = (cur1 * 2654435769u + 0xC2B2AE35u) & cpc.mask;
  uint cur3 = (cur2 * 2654435769u + 0x27D4EB2Fu) & cpc.mask;
  uint acc = 0u;
  vec4 p0 = vec4(float(gl_LocalInvocationID.x) / 32.0 + 0.11, 0.456, 0.789, 0.271);
  vec4 q0 = p0.wzyx + 0.331, p1 = p0.yxwz + 0.177, q1 = p0.zwxy + 0.253;
  for (uint i = 0u; i < cpc.iters; ++i) {
    uint n0 = words[cur0];
    uint n1 = cpc.mlp > 1u ? words[cur1] : 0u;
    uint n2 = cpc.mlp > 2u ? words[cur2] : 0u;
    uint n3 = cpc.mlp > 3u ? words[cur3] : 0u;
    for (uint k = 0u; k < cpc.alu; ++k) {
      p0 = fract(1.0000001 * p0 + 0.001 * q0.wxyz);
      p1 = fract(1.0000002 * p1 + 0.0011 * q1.wxyz);
      q0 = q0.yzwx + p0 / 1024.0;
      q1 = q1.zwxy + p1 / 2048.0;
    }
    cur0 = (n0 + (cur0 ^ i) * 2654435761u) & cpc.mask;
    cur1 = (n1 + (cur1 ^ i) * 2654435761u) & cpc.mask;
    cur2 = (n2 + (cur2 ^ i) * 2654435761u) & cpc.mask;
    cur3 = (n3 + (cur3 ^ i) * 2654435761u) & cpc.mask;
    acc ^= cur0 ^ cur1 ^ cur2 ^ cur3;
  }
  uint fold = acc ^ floatBitsToUint(p0.x + q0.y + p1.z + q1.w);
  if ((fold & 1023u) == 0u) {
    sink[gl_WorkGroupID.x & 255u] = fold;
  } else if (fold == 0xFFFFFFFFu) {
    sink[0] = 1u;
  }
}
