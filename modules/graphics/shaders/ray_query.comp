#version 460
// The ray-query check: one invocation per ray finds the closest opaque triangle of the scene.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform PushConstants {
  uint count;
} pc;

struct Ray {
  vec4 o_tmin;
  vec4 d_tmax;
};

struct Hit {
  int prim;
  float t;
  float u;
  float v;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT tlas;
layout(set = 0, binding = 1, std430) readonly buffer Rays { Ray rays[]; };
layout(set = 0, binding = 2, std430) writeonly buffer Hits { Hit hits[]; };

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= pc.count) return;
  Ray r = rays[i];
  rayQueryEXT q;
  rayQueryInitializeEXT(q, tlas, gl_RayFlagsOpaqueEXT, 0xFF, r.o_tmin.xyz, r.o_tmin.w, r.d_tmax.xyz, r.d_tmax.w);
  while (rayQueryProceedEXT(q)) {
  }
  if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
    vec2 bary = rayQueryGetIntersectionBarycentricsEXT(q, true);
    hits[i] = Hit(rayQueryGetIntersectionPrimitiveIndexEXT(q, true), rayQueryGetIntersectionTEXT(q, true), bary.x, bary.y);
  } else {
    hits[i] = Hit(-1, 0.0, 0.0, 0.0);
  }
}
