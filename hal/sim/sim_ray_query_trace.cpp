/*
 * Plays a recorded command buffer of ray-query work on the host. Commands run in order: a build
 * copies triangles or instance records out of device memory into an HAccel, and a dispatch uses
 * the pipeline, set and push bytes left by the commands before it. A trace takes each ray through
 * the top-level instances, moves it into an instance's object space and tests every triangle of
 * the bottom-level structure there, sharing one shrinking distance limit across instances. Hits go
 * to binding 2, where scripted faults may then alter words. Tracing happens only when the buffer
 * ends in a host-read barrier, but the modelled duration counts the rays either way.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hal/sim/sim_ray_query_objects.h"

namespace xk::sim_rq {
namespace {

// Matches on type as well as address, so a reference to a top-level structure resolves to null
// just as an unknown address does.
const HAccel* blasAt(const HDevice& d, uint64_t address) {
  for (const HAccel* a : d.accels) {
    if (a->address() == address && a->type == VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR) return a;
  }
  return nullptr;
}

// Builds the structure from what the addresses hold now. A source outside the device's buffers
// leaves it empty (a card would fault; nothing is traced against it).
void runBuild(const HDevice& d, const Command& k) {
  HAccel* a = k.dst;
  if (!a) return;
  a->triangles.clear();
  a->instances.clear();
  // Set before any source is read, so a build that stops early still counts as built, holding
  // whatever was pushed up to then.
  a->built = true;
  if (k.geometry == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
    const uint64_t first = k.range.firstVertex;
    for (uint32_t p = 0; p < k.range.primitiveCount; ++p) {
      Triangle t{};
      float* corners[3] = {t.a, t.b, t.c};
      for (uint32_t v = 0; v < 3; ++v) {
        // Vertices are read three to a primitive, without an index buffer. With firstVertex 4,
        // corner 1 of primitive 2 is vertex 4 + 6 + 1 = 11. The sum is 64-bit, so a large
        // primitive count cannot wrap it.
        const uint64_t vertex = first + 3ull * p + v;
        const uint8_t* src = vertex <= k.max_vertex + first
                                 ? addressed(d, k.data_address + k.range.primitiveOffset + vertex * k.stride, 12)
                                 : nullptr;
        if (!src) return;
        std::memcpy(corners[v], src, 12);
      }
      a->triangles.push_back(t);
    }
    return;
  }
  for (uint32_t p = 0; p < k.range.primitiveCount; ++p) {
    uint64_t at = k.data_address + k.range.primitiveOffset + p * 64ull;
    // Instances come in two layouts: 64-byte records back to back, or an array of 8-byte addresses
    // that each point at a record. In the second case the address computed above is replaced by
    // the one read from the array.
    if (k.pointers) {
      const uint8_t* ptr = addressed(d, k.data_address + k.range.primitiveOffset + p * 8ull, 8);
      if (!ptr) return;
      std::memcpy(&at, ptr, 8);
    }
    const uint8_t* src = addressed(d, at, 64);
    if (!src) return;
    VkAccelerationStructureInstanceKHR rec;
    std::memcpy(&rec, src, sizeof(rec));
    Instance inst;
    std::memcpy(inst.xf, rec.transform.matrix, sizeof(inst.xf));
    inst.mask = rec.mask;
    // The reference is resolved once, when the top level is built. An unmatched one stays in the
    // list as null and is skipped by the trace. Because a pointer is kept, a later rebuild of the
    // same bottom level is seen without rebuilding the top level.
    inst.blas = blasAt(d, rec.accelerationStructureReference);
    a->instances.push_back(inst);
  }
}

// ---- tracing ----

struct Ray3 {
  float o[3], d[3];
};

// The closest triangle of a bottom-level structure along the ray within [tmin, best): the plane's
// distance first, then the barycentric weights of vertices b and c from the areas the hit point spans.
bool closestTriangle(const HAccel& blas, const Ray3& r, float tmin, float& best, Hit& hit) {
  bool found = false;
  for (size_t i = 0; i < blas.triangles.size(); ++i) {
    const Triangle& t = blas.triangles[i];
    const float e1[3] = {t.b[0] - t.a[0], t.b[1] - t.a[1], t.b[2] - t.a[2]};
    const float e2[3] = {t.c[0] - t.a[0], t.c[1] - t.a[1], t.c[2] - t.a[2]};
    const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const float facing = n[0] * r.d[0] + n[1] * r.d[1] + n[2] * r.d[2];
    // A zero normal means a triangle without area, and a zero facing means a ray parallel to the
    // plane; both would divide by zero below. The sign of facing is not tested, so triangles are
    // hit from either side.
    if (nn == 0.0f || facing == 0.0f) continue;
    const float dist = (n[0] * (t.a[0] - r.o[0]) + n[1] * (t.a[1] - r.o[1]) + n[2] * (t.a[2] - r.o[2])) / facing;
    // Written as a negation so that a NaN distance is rejected too. The upper bound is exclusive:
    // of two triangles at the same distance, the one tested first is kept.
    if (!(dist >= tmin && dist < best)) continue;
    const float p[3] = {r.o[0] + dist * r.d[0] - t.a[0], r.o[1] + dist * r.d[1] - t.a[1], r.o[2] + dist * r.d[2] - t.a[2]};
    const float pe2[3] = {p[1] * e2[2] - p[2] * e2[1], p[2] * e2[0] - p[0] * e2[2], p[0] * e2[1] - p[1] * e2[0]};
    const float e1p[3] = {e1[1] * p[2] - e1[2] * p[1], e1[2] * p[0] - e1[0] * p[2], e1[0] * p[1] - e1[1] * p[0]};
    // The normal is not unit length, so dividing by its squared length turns the areas into
    // weights. For a = (0,0,0), b = (1,0,0), c = (0,1,0) and a hit at (0.25, 0.5, 0), nn is 1, u
    // is 0.25 and v is 0.5; a keeps the remaining 0.25.
    const float u = (pe2[0] * n[0] + pe2[1] * n[1] + pe2[2] * n[2]) / nn;
    const float v = (e1p[0] * n[0] + e1p[1] * n[1] + e1p[2] * n[2]) / nn;
    if (u < 0.0f || v < 0.0f || u + v > 1.0f) continue;
    // Narrows the caller's limit as well, so triangles of later instances must be nearer than this
    // one.
    best = dist;
    hit = Hit{static_cast<int32_t>(i), dist, u, v};
    found = true;
  }
  return found;
}

// The ray in the instance's object space: the inverse of its 3 x 4 transform applied to origin and
// direction (the distance along the ray is unchanged). False for a transform that cannot be inverted.
bool toObjectSpace(const Instance& inst, const Ray3& world, Ray3& out) {
  const float* m = inst.xf;
  const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], k = m[10];
  const float det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
  if (det == 0.0f || !std::isfinite(det)) return false;
  const float inv[9] = {(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det,
                        (f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det,
                        (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  // Elements 3, 7 and 11 are the translation. It is taken off the origin only, since a direction
  // does not move with position.
  const float o[3] = {world.o[0] - m[3], world.o[1] - m[7], world.o[2] - m[11]};
  for (int row = 0; row < 3; ++row) {
    out.o[row] = inv[row * 3] * o[0] + inv[row * 3 + 1] * o[1] + inv[row * 3 + 2] * o[2];
    // The direction is deliberately left unnormalised, which keeps distances comparable between
    // instances. Under a scale of 2, a ray from z = -4 with direction 1 becomes one from -2 with
    // direction 0.5, and it reaches z = 0 at distance 4 in both spaces.
    out.d[row] = inv[row * 3] * world.d[0] + inv[row * 3 + 1] * world.d[1] + inv[row * 3 + 2] * world.d[2];
  }
  return true;
}

// Layout of one ray in binding 1, 32 bytes: the fourth float of the first half is the minimum
// distance, that of the second half the maximum.
struct ShaderRay {
  float o_tmin[4];
  float d_tmax[4];
};

// One dispatch of the ray-query shader over the bound set: ray i of binding 1 to hit i of binding 2,
// for every invocation i below the pushed count.
void traceDispatch(const Command& k, const HPipeline& pipe, const HSet& set, uint32_t count) {
  auto tlas_it = set.bindings.find(0), rays_it = set.bindings.find(1), hits_it = set.bindings.find(2);
  if (tlas_it == set.bindings.end() || rays_it == set.bindings.end() || hits_it == set.bindings.end()) return;
  const HAccel* tlas = tlas_it->second.accel;
  const Binding& rays = rays_it->second;
  const Binding& hits = hits_it->second;
  if (!tlas || !tlas->built || !rays.buffer || !hits.buffer || !rays.buffer->memory || !hits.buffer->memory) return;
  const uint64_t invocations =
      uint64_t{k.groups[0]} * pipe.shader.local[0] * k.groups[1] * pipe.shader.local[1] * k.groups[2] * pipe.shader.local[2];
  // The smallest of four limits wins, so neither buffer is indexed past its bound range: a ray
  // range of 320 bytes holds 10 rays, whatever the count says. Hits from n onward keep their old
  // contents.
  const uint64_t n = std::min<uint64_t>({invocations, count, rays.range / sizeof(ShaderRay), hits.range / sizeof(Hit)});
  for (uint64_t i = 0; i < n; ++i) {
    ShaderRay sr;
    std::memcpy(&sr, rays.buffer->bytes() + rays.offset + i * sizeof(ShaderRay), sizeof(sr));
    const Ray3 world{{sr.o_tmin[0], sr.o_tmin[1], sr.o_tmin[2]}, {sr.d_tmax[0], sr.d_tmax[1], sr.d_tmax[2]}};
    float best = sr.d_tmax[3];
    Hit committed{-1, 0, 0, 0};
    bool any = false;
    for (const Instance& inst : tlas->instances) {
      Ray3 local;
      // A mask with no bit set hides the instance; any other mask is visible, as the test uses all
      // eight bits.
      if ((inst.mask & 0xFFu) == 0 || !inst.blas || !inst.blas->built || !toObjectSpace(inst, world, local)) continue;
      Hit h;
      if (closestTriangle(*inst.blas, local, sr.o_tmin[3], best, h)) {
        committed = h;
        any = true;
      }
    }
    if (!any) committed = Hit{-1, 0, 0, 0};
    std::memcpy(hits.buffer->bytes() + hits.offset + i * sizeof(Hit), &committed, sizeof(Hit));
  }
}

// The card's wrong_word faults of the kernel "rayQuery" on a traced dispatch's hit buffer.
void corruptHits(SimCard& card, const Binding& hits) {
  // Counted once per traced dispatch, even when no fault applies, so that a fault's nth refers to
  // the same run whatever else is scripted. An nth of 0 matches every run.
  const uint64_t run = card.countKernelRun("rayQuery");
  for (const SimFault& f : card.spec().faults) {
    if (f.kind != SimFaultKind::wrong_word || f.kernel != "rayQuery" || (f.nth != 0 && f.nth != run)) continue;
    const uint64_t at = f.word * static_cast<uint64_t>(f.word_bytes);
    if (!hits.buffer || !hits.buffer->memory || at + f.word_bytes > hits.range) continue;
    uint8_t* p = hits.buffer->bytes() + hits.offset + at;
    uint64_t w = 0;
    std::memcpy(&w, p, static_cast<size_t>(f.word_bytes));
    // A set value replaces the word outright; otherwise the mask flips bits in what the trace
    // wrote, so this has to run after traceDispatch.
    w = f.set_value ? *f.set_value : w ^ f.xor_mask;
    std::memcpy(p, &w, static_cast<size_t>(f.word_bytes));
  }
}

// Runs a command buffer on the host: builds, and the traces of a buffer read back by the host.
// Answers the modelled duration in nanoseconds.
}  // namespace

uint64_t execute(HDevice& d, const HCommandBuffer& c) {
  // Only the last command is looked at: without a closing barrier that makes memory readable by
  // the host, dispatches are timed but write no hits.
  const bool read_back = !c.commands.empty() && c.commands.back().kind == Command::barrier &&
                         (c.commands.back().dst_access & VK_ACCESS_HOST_READ_BIT) != 0;
  SimCard* card = cardOf(d);
  const double rays_per_ns = (card ? card->spec().gigarays_per_s : 10.0);
  HPipeline* pipe = nullptr;
  HSet* set = nullptr;
  uint8_t push[128] = {};
  double rays = 0;
  for (const Command& k : c.commands) {
    switch (k.kind) {
      case Command::build: runBuild(d, k); break;
      case Command::barrier: break;
      case Command::bind_pipeline: pipe = k.pipeline; break;
      case Command::bind_set: set = k.set; break;
      case Command::push:
        // Push bytes persist from one push to the next, so a partial update leaves the rest in
        // place. Bytes beyond the 128 of the block are cut off, and an offset past its end is
        // ignored.
        if (k.push_offset < sizeof(push))
          std::memcpy(push + k.push_offset, k.push_bytes.data(), std::min(k.push_bytes.size(), sizeof(push) - k.push_offset));
        break;
      case Command::dispatch: {
        if (!pipe || !pipe->shader.ray_query || !set) break;
        uint32_t count = 0;
        // The ray count is the first four bytes of the push block; it stays 0 until a push covers
        // them.
        std::memcpy(&count, push, 4);
        const uint64_t invocations = uint64_t{k.groups[0]} * pipe->shader.local[0] * k.groups[1] *
                                     pipe->shader.local[1] * k.groups[2] * pipe->shader.local[2];
        rays += static_cast<double>(std::min<uint64_t>(invocations, count));
        if (read_back) {
          traceDispatch(k, *pipe, *set, count);
          auto hits = set->bindings.find(2);
          if (card && hits != set->bindings.end()) corruptHits(*card, hits->second);
        }
        break;
      }
    }
  }
  // Billions of rays per second equal rays per nanosecond, so the quotient is already in
  // nanoseconds: 1000 rays at 10 take 100. Fractions are dropped.
  return static_cast<uint64_t>(rays / rays_per_ns);
}

}  // namespace xk::sim_rq
