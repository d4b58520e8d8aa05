// Shared by the burn's shaders: the push constants, the integer hash and the arithmetic chains.

layout(push_constant) uniform PC {
  uint frame;
  uint work;
  float quad_px;
  float ndc_x;
  float ndc_y;
  uint textured;
  uint mem_cold;
  uint mem_hot;
  uint mem_alu;
  uint mem_mix;
  uint mem_stripe;
  uint mem_phase;
  uint mem_gpcs;
  uint mem_smid;
  uint mem_ftap;
  uint grid_n;
  uint wide_n;
  uint ilp_n;
  uint tap_n;
  uint tap_sp;
  uint trans_n;
} pc;

// lowbias32
uint ihash(uint x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

float h01(uint x) { return float(ihash(x) & 0xFFFFFFu) / 16777215.0; }

vec3 hsv2rgb(float h) {
  return clamp(abs(fract(vec3(h) + vec3(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
}

void scalarStep(inout float a, inout float b, inout float d) {
  a = fma(a, 0.9999997, 0.5 * sin(b));
  b = fma(b, 0.9999997, 0.5 * cos(d));
  d = fma(d, 0.9999997, 0.25 * exp2(fract(a)));
}

void vectorStep(inout vec4 p, inout vec4 q) {
  p = vec4(sin(3.1 * p.x + q.y), cos(2.7 * p.y + q.z), exp2(0.9 * fract(p.z) - 0.5), 0.8 * fract(p.w + q.x));
  q = q.yzwx + 0.001 * p;
}

const vec2 kCorners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));

// Vertex v of a C x R layer grid across the whole target, in normalised device coordinates.
vec2 layerGridPosition(uint v, uint C, uint R) {
  uint tri = v / 3u;
  uint corner = v % 3u;
  uint cell = tri / 2u;
  uint diag = tri & 1u;
  vec2 step = vec2(2.0 / float(C), 2.0 / float(R));
  vec2 c0 = vec2(float(cell % C), float(cell / C)) * step - 1.0;
  vec2 c1 = c0 + step;
  vec2 a = diag == 0u ? c0 : vec2(c1.x, c0.y);
  vec2 b = diag == 0u ? vec2(c1.x, c0.y) : c1;
  vec2 c = vec2(c0.x, c1.y);
  return corner == 0u ? a : (corner == 1u ? b : c);
}

float layerDepth(uint instance) { return fract(float(instance) * 0.618034 + 0.03); }
uint layerSeed(uint instance) { return instance * 2654435761u + pc.frame * 2654435769u; }
