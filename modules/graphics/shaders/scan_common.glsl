// What the determinism scan's vertex programs share: the eight camera/light setups and the
// placement of each of the eight instances of the mesh.
struct VariantData {
  mat4 viewProj;
  mat4 lightViewProj;
  mat4 lightViewProjTex;
  vec4 lightDir;  // w: ambient
  vec4 camPos;    // w: specular exponent
  uvec4 params;   // x: instance seed
};

layout(set = 0, binding = 0, std140) uniform Scene { VariantData v[8]; };

layout(push_constant) uniform PC {
  uint variant;
  uint pass;   // 0 opaque, 1 translucent
  uint dim;
  uint probe;  // 0: lit scene; else (x | y << 16) + 1, the origin of a copy
} pc;

const float kPi = 3.14159265358979;

// The instance's rotation (Ry x Rx) and offset, and its scale.
void xkInstanceXform(uint id, uint seed, out mat3 rot, out vec3 offset, out float scale) {
  float a = float((7u * id + seed) % 16u) * kPi / 8.0;
  float b = float((5u * id + seed) % 8u) * kPi / 4.0;
  offset = vec3(2.4 * cos(a), 0.35 * (float(id % 3u) - 1.0), 2.4 * sin(a));
  scale = 0.42 + 0.05 * float(id % 4u);
  mat3 ry = mat3(vec3(cos(a), 0.0, -sin(a)), vec3(0.0, 1.0, 0.0), vec3(sin(a), 0.0, cos(a)));
  mat3 rx = mat3(vec3(1.0, 0.0, 0.0), vec3(0.0, cos(b), sin(b)), vec3(0.0, -sin(b), cos(b)));
  rot = ry * rx;
}
