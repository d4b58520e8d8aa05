// What the gfx command line sets for the graphics power burn. The burn's own further settings are
// fields with their defaults, added beside these.
#pragma once

#include <cstdint>

namespace xk {

struct GfxBurnOptions {
  double budget_s = 20.0;
  bool windowed = false;
  bool temp_n_power = false;
  int32_t width = 1280;
  int32_t height = 720;
  int32_t vendor_id = 0;  // PCI vendor id of the card to use; 0 = any
  int32_t scene = 0;      // 0 electrons, 1 triangle, 2 knot, 3 stream, 4 raymarch, 5 ember
  int32_t electrons = 0;
  float quad_px = 18.0f;
  float aniso = 16.0f;
  bool blend = true;
  bool tex = true;
  int32_t work = 0;
  int32_t res = 0;
  int32_t msaa = 1;
  int32_t trace_dim = 0;
  int32_t knot_verts = 0;
  bool furtorus = false;
  bool furgrid = false;
  bool furmiss = false;
  bool furstream = false;
  int32_t stream_mb = 0;
  int32_t stream_vis = 0;
  int32_t comp_warps = 0;
  int32_t comp_iters = 0;
  int32_t comp_alu = 0;
  int32_t comp_mlp = 0;
  int32_t mem_cold = 0;
  int32_t mem_hot = 0;
  int32_t mem_alu = 0;
  int32_t mem_mix = 0;
  int32_t mem_stripe = 0;
  int32_t mem_phase = 0;
  int32_t mem_gpcs = 0;
  int32_t mem_smid = 0;
  int32_t mem_ftap = 0;
};

}  // namespace xk
