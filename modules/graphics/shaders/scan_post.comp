#version 460
// The determinism scan's post-process: bloom-ish blur, tone map and gamma into the output image,
// and each work group's summed luminance into the partials.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D uColor;
layout(set = 0, binding = 1) uniform sampler2D uNormal;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D uOut;
layout(set = 0, binding = 3, std430) buffer Partials { float p[]; };

layout(push_constant) uniform Args { uvec4 arg; };

shared float s_lum[256];

void main() {
  ivec2 xy = ivec2(gl_GlobalInvocationID.xy);
  float d = float(arg.y);
  vec4 c = texelFetch(uColor, xy, 0);
  vec4 nr = texelFetch(uNormal, xy, 0);
  vec2 uv = (vec2(xy) + 0.5) / d;
  vec3 blur = textureLod(uColor, uv + vec2(1.5, 1.5) / d, 0.0).rgb;
  vec3 hdr = c.rgb + 0.15 * blur + 0.05 * nr.rgb;
  vec3 tm = hdr / (hdr + 1.0);
  vec3 srgb = pow(clamp(tm, 0.0, 1.0), vec3(0.45454547));
  uint i = gl_LocalInvocationIndex;
  s_lum[i] = dot(srgb, vec3(0.2126, 0.7152, 0.0722));
  barrier();
  for (uint s = 128u; s > 0u; s >>= 1) {
    if (i < s) s_lum[i] += s_lum[i + s];
    barrier();
  }
  if (i == 0u) p[gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x] = s_lum[0];
  imageStore(uOut, xy, vec4(srgb, 1.0));
}
