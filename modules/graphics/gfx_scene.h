// The graphics burn's scene rules, shared by the off-screen and windowed paths: default counts,
// ramp limits, per-fragment work, the fur-grid variant and the push constants. Plain functions of
// the options, without any Vulkan object.
#pragma once

#include <cstdint>

#include "core/gfx_burn_options.h"
#include "modules/graphics/gfx_pipelines.h"

namespace xk {

// Counts and loop lengths read from the command line that are negative count as 0 (their
// defaults): an unsigned count near four billion would otherwise reach a draw or a shader loop.
void clampGfxCounts(GfxBurnOptions& o);

// The electrons' instance count: 1000000 windowed / 1300000 off-screen when `electrons` is 0, else
// min(electrons, 2.6e10 / max(quad_px, 1)^2).
uint32_t defaultElectronCount(const GfxBurnOptions& o);

FurgridVariant selectFurgridVariant(const GfxBurnOptions& o, bool furgrid);

// How a scene starts and how far its power ramp may move it.
struct GfxSceneRules {
  uint32_t work = 0;   // the `work` push constant (the triangle's before calibration)
  float start = 0;     // instance count before the ramp moves
  float n_min = 0;
  float n_max = 0;
  bool ramp = false;   // the ramp may run (with a power provider)
};

// The off-screen path's rules; `textured` false makes electrons follow the triangle row.
GfxSceneRules headlessSceneRules(const GfxBurnOptions& o, bool textured);
// The windowed path's rules for its scenes (electrons with or without textures, triangle, knot,
// fur grid; any other scene renders as the triangle).
GfxSceneRules windowedSceneRules(const GfxBurnOptions& o, bool electrons_textured);

// The triangle's calibrated `work` from one frame's time: 30720 / ms within 64..200000 when the
// frame took more than 1 ms, else 8000.
uint32_t calibratedTriangleWork(double frame_ms);

// The ember members of the push constants for a trace of side `trace_dim` (16384 when 0).
void fillEmberPushConstants(const GfxBurnOptions& o, GfxPushConstants& pc);

// `knot_verts` rounded down to a multiple of 6; 4608 when 0 or 4608 and more.
uint32_t knotVertexCount(const GfxBurnOptions& o);

// The off-screen sample count: 1 for 0, at most 8, rounded down to a power of two, then halved
// until `supported` (a mask of sample-count bits) has it.
uint32_t chooseSampleCount(int32_t msaa, uint32_t supported);

}  // namespace xk
