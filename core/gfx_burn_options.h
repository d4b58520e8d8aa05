// The options of the graphics power burn: what the gfx command line sets, then the settings only
// the environment tuning sets (modules/graphics/gfx_tuning.h). A record of defaults is the burn's
// default; every caller starts from it and changes only what it needs.
#pragma once

#include <cstdint>
#include <string>

namespace xk {

struct GfxBurnOptions {
  double budget_s = 20.0;
  bool windowed = false;
  bool temp_n_power = false;
  int32_t width = 1280;
  int32_t height = 720;
  uint32_t vendor_id = 0;  // PCI vendor id of the card to use; 0 = any
  std::string pci_bus_id;  // PCI address of the card to use ("0000:01:00.0"); empty = any of the vendor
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
  uint64_t max_frames = 0;  // an off-screen burn ends after this many frames too; 0 = the budget alone
  // The share of its scene's instances an off-screen frame draws (and its ramp's bounds), at least
  // one: a simulated machine's work scale. 1 (or any value not below 1 and above 0) draws them all.
  double instance_share = 1.0;
  // An off-screen burn begins a frame no sooner than this many milliseconds of the process clock
  // after the one before; 0 = at once.
  double min_frame_gap_ms = 0;
  // Once every frame slot has drawn a frame, the gap between frames is at least this too (with a
  // `min_frame_gap_ms` above 0); 0 = `min_frame_gap_ms` alone.
  double later_frame_gap_ms = 0;
  // Set only by the environment tuning.
  bool ember_nodepth = false;
  bool knot_nodepth = false;
  bool ember_trace16 = false;
  bool ramp_trace = false;
  float ramp_start = -1.0f;  // the ramp's starting instance count; negative = the scene's
  int32_t trans_n = 0;
  int32_t tap_spread = 0;
  int32_t tap_n = 0;
  int32_t ilp_n = 0;
  int32_t wide_n = 0;
  int32_t grid_n = 0;
  int32_t ramp_maxn = 0;   // upper bound of the ramp's count; 0 = the scene's
  bool chase_queue = false;
  double frame_budget_ms = 0;  // GPU time per off-screen frame, 1..1500; anything else means 16
};

// The scenes, as `GfxBurnOptions::scene` holds them.
enum GfxScene : int32_t {
  kGfxElectrons = 0,
  kGfxTriangle = 1,
  kGfxKnot = 2,
  kGfxStream = 3,
  kGfxRaymarch = 4,
  kGfxEmber = 5
};

// A board-power reading for the burn's power ramp; a field of 0 or less is no reading.
struct GfxPower {
  int32_t now_w = 0;
  int32_t cap_w = 0;
};

}  // namespace xk
