/*
 * Turns the burn's options into the numbers a scene is drawn with: instance counts, loop lengths,
 * ramp limits and push constants. Each rule function starts from a row for the scene and then lets
 * the explicit ramp options override it. Zero mostly stands for "use the default", so negative
 * counts should be clamped with clampGfxCounts before the other functions read them. Nothing is
 * kept between calls.
 */
#include "modules/graphics/gfx_scene.h"

#include <algorithm>
#include <cmath>

namespace xk {

void clampGfxCounts(GfxBurnOptions& o) {
  for (int32_t* v : {&o.electrons, &o.work, &o.knot_verts, &o.stream_vis, &o.comp_warps, &o.comp_iters, &o.comp_alu,
                     &o.mem_alu, &o.mem_ftap}) {
    *v = std::max(*v, 0);
  }
}

uint32_t defaultElectronCount(const GfxBurnOptions& o) {
  if (o.electrons == 0) return o.windowed ? 1000000u : 1300000u;
  // The cap falls with the quad's area to bound the pixels covered: 12000000 electrons at 100 px
  // become 2.6e10 / 10000 = 2600000. The floor of 1 avoids dividing by zero.
  const double q = std::max(static_cast<double>(o.quad_px), 1.0);
  return static_cast<uint32_t>(std::min(static_cast<double>(o.electrons), 2.6e10 / (q * q)));
}

// Earlier choices switch off later ones: taps suppress trans and ilp, trans suppresses ilp, ilp
// suppresses wide, and ilp or wide suppresses the grid. Taps or trans can still combine with wide
// or a grid.
FurgridVariant selectFurgridVariant(const GfxBurnOptions& o, bool furgrid) {
  FurgridVariant v;
  if (!furgrid) return v;
  v.tap_n = static_cast<uint32_t>(std::clamp(o.tap_n, 0, 8));
  v.tap_sp = v.tap_n ? static_cast<uint32_t>(std::clamp(o.tap_spread, 0, 64)) : 0;
  // Rounded down to a multiple of 8, so 100 becomes 96.
  v.trans_n = v.tap_n == 0 ? static_cast<uint32_t>(std::clamp(o.trans_n, 0, 128)) / 8 * 8 : 0;
  v.ilp_n = v.tap_n == 0 && v.trans_n == 0 ? static_cast<uint32_t>(std::clamp(o.ilp_n, 0, 8)) : 0;
  v.wide_n = v.ilp_n == 0 ? static_cast<uint32_t>(std::clamp(o.wide_n, 0, 8)) : 0;
  v.grid_n = v.wide_n == 0 && v.ilp_n == 0 ? static_cast<uint32_t>(std::max(o.grid_n, 0)) : 0;
  // Six vertices per cell: a grid of 100 gives 60000, and no grid gives 98304.
  v.vertex_count = v.grid_n ? 6 * v.grid_n * v.grid_n : 6 * 16384;
  return v;
}

namespace {

// Limits an explicit count to `cap`; `otherwise` is used as it is when the count is not positive.
float capped(int32_t e, int32_t cap, int32_t otherwise) {
  return static_cast<float>(e > 0 ? std::min(e, cap) : otherwise);
}

uint32_t workOr(int32_t work, uint32_t otherwise) { return work > 0 ? static_cast<uint32_t>(work) : otherwise; }

}  // namespace

// An explicit electron count pins the load by turning the ramp off, except for the stream scene,
// which ramps regardless.
GfxSceneRules headlessSceneRules(const GfxBurnOptions& o, bool textured) {
  GfxSceneRules r;
  const bool e_set = o.electrons != 0;
  switch (o.scene) {
    case kGfxElectrons:
      if (textured) {
        r = {workOr(o.work, 2), static_cast<float>(defaultElectronCount(o)), 100000, 12000000, !e_set};
        break;
      }
      // Untextured electrons use the triangle's row, with its fixed work and no ramp.
      [[fallthrough]];
    case kGfxTriangle:
    default:
      r = {256, static_cast<float>(defaultElectronCount(o)), 100000, 12000000, false};
      break;
    case kGfxKnot:
      r = o.furtorus ? GfxSceneRules{workOr(o.work, 24), capped(o.electrons, 512, 64), 16, 512, !e_set}
                     : GfxSceneRules{workOr(o.work, 24), capped(o.electrons, 32768, 256), 64, 32768, !e_set};
      break;
    case kGfxStream:
      r = {static_cast<uint32_t>(std::max(o.work, 0)), 8, 8, 8192, true};
      break;
    case kGfxRaymarch:
      r = o.furgrid ? GfxSceneRules{workOr(o.work, 256), capped(o.electrons, 512, 64), 8, 512, !e_set}
                    : GfxSceneRules{workOr(o.work, 256), capped(o.electrons, 65536, 32), 2, 65536, !e_set};
      break;
    case kGfxEmber:
      r = {workOr(o.work, 24), capped(o.electrons, 6000000, 4096), 256, 6000000, !e_set};
      break;
  }
  // The overrides come after the switch so that they apply to whichever row was chosen. A start of
  // 0 counts as set, a maximum of 0 does not.
  if (o.ramp_maxn > 0) r.n_max = static_cast<float>(o.ramp_maxn);
  if (o.ramp_start >= 0) r.start = o.ramp_start;
  return r;
}

GfxSceneRules windowedSceneRules(const GfxBurnOptions& o, bool electrons_textured) {
  GfxSceneRules r;
  const bool e_set = o.electrons != 0;
  const bool furgrid = o.scene == kGfxRaymarch && o.furgrid;
  if (o.scene == kGfxKnot) {
    r = {workOr(o.work, 24), capped(o.electrons, 32768, 256), 64, 32768, !e_set};
  } else if (furgrid) {
    r = {workOr(o.work, 256), capped(o.electrons, 512, 64), 8, 512, !e_set};
  } else if (o.scene == kGfxElectrons && electrons_textured) {
    r = {workOr(o.work, 2), static_cast<float>(defaultElectronCount(o)), 100000, 12000000, !e_set};
  } else {
    r = {256, static_cast<float>(defaultElectronCount(o)), 100000, 12000000, false};
  }
  if (o.ramp_maxn > 0) r.n_max = static_cast<float>(o.ramp_maxn);
  if (o.ramp_start >= 0) r.start = o.ramp_start;
  return r;
}

uint32_t calibratedTriangleWork(double frame_ms) {
  // Written as a negation so that NaN also takes the fallback. A 10 ms frame gives 3072, while 600
  // ms would give 51 and is raised to 64.
  if (!(frame_ms > 1.0)) return 8000;
  return static_cast<uint32_t>(std::clamp(30720.0 / frame_ms, 64.0, 200000.0));
}

void fillEmberPushConstants(const GfxBurnOptions& o, GfxPushConstants& pc) {
  const int64_t trace = o.trace_dim > 0 ? o.trace_dim : 16384;
  // Becomes the floor of log2 of the side: 16384 gives 14 and 8192 gives 13. The 64-bit shift
  // keeps the comparison from overflowing for large sides.
  int32_t levels = 0;
  while ((int64_t{1} << (levels + 1)) <= trace) ++levels;
  if (o.mem_hot == 0) {
    pc.mem_hot = static_cast<uint32_t>(std::min(levels, 9));
  } else if (o.mem_hot > levels) {
    pc.mem_hot = static_cast<uint32_t>(levels);
  } else {
    pc.mem_hot = static_cast<uint32_t>(std::max(o.mem_hot, 4));
  }
  pc.mem_cold = o.mem_cold > 0 ? static_cast<uint32_t>(std::min(o.mem_cold, 1000)) : 250;
  pc.mem_alu = o.mem_alu > 0 ? static_cast<uint32_t>(o.mem_alu) : 1;
  pc.mem_mix = o.mem_mix > 0 ? static_cast<uint32_t>(o.mem_mix) : 4096;
  pc.mem_stripe = static_cast<uint32_t>(std::max(o.mem_stripe, 0));
  const uint32_t g = o.mem_gpcs > 0 ? static_cast<uint32_t>(o.mem_gpcs) : 3;
  pc.mem_gpcs = g;
  // Wrapped into the g x g cells: with g = 3, a phase of 10 becomes 1.
  pc.mem_phase = static_cast<uint32_t>(std::max(o.mem_phase, 0)) % (g * g);
  pc.mem_smid = static_cast<uint32_t>(std::clamp(o.mem_smid, 0, 3));
  pc.mem_ftap = static_cast<uint32_t>(std::clamp(o.mem_ftap, 0, 8));
}

uint32_t knotVertexCount(const GfxBurnOptions& o) {
  if (o.knot_verts <= 0 || o.knot_verts >= 4608) return 4608;
  return static_cast<uint32_t>(o.knot_verts) / 6 * 6;
}

// Vulkan's sample-count bits equal the counts themselves, so `n` can be tested against the mask
// directly. A request of 6 becomes 4, then 2 if the mask lacks 4; 1 is accepted without a test.
uint32_t chooseSampleCount(int32_t msaa, uint32_t supported) {
  uint32_t n = msaa <= 0 ? 1 : static_cast<uint32_t>(std::min(msaa, 8));
  while (n & (n - 1)) n &= n - 1;  // down to its highest bit
  while (n > 1 && !(supported & n)) n >>= 1;
  return n;
}

}  // namespace xk
