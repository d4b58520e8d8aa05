// The switches and knob values of a run, as a profile (or the saved custom recipe) sets them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace xk {

// Apart from soak_profile_s, work_scale and step_knobs every field is a knob of the knob table and
// bears its name, which is also the field of TestConfig it feeds and the key of the saved recipe.
// Flags are bytes (0 or 1). The defaults are the base values every profile starts from.
struct RunProfilePlan {
  uint8_t selftest = 1;   // "sm-check" (and "sm-check-cold" together with cold)
  uint8_t vram = 1;       // "vram" (and "vram-cold" together with cold)
  uint8_t compute = 1;    // "gemm"
  uint8_t bandwidth = 1;  // "bandwidth"
  uint8_t perf = 1;       // "perf"
  uint8_t cold = 1;       // the cold passes before any load: "sm-check-cold" and "vram-cold"
  uint8_t silicon = 1;    // "silicon"
  uint8_t jpeg = 1;       // "codec"
  uint8_t raytrace = 1;   // "raytrace"
  uint8_t topology = 1;   // "interconnect"
  uint8_t sparsity = 1;   // "sparse"
  uint8_t nccl = 1;       // "nccl"
  int32_t soak_s_sum = 0;      // burn-in seconds; "burnin" runs when above 0
  int32_t soak_profile_s = 0;  // the profile's own burn-in seconds, kept when an override replaces soak_s_sum
  double work_scale = 1.0;     // the simulated machine's scale applyWorkScale applied (core/work_scale.h)
  int32_t sparsity_iters = 300000;
  int32_t selftest_iters = 65536;
  int32_t gemm_iters = 1;
  int32_t gemm_exact_c4_inputs = 4;
  int32_t raytrace_iters = 1;
  int32_t samples = 3;
  int32_t inner_iters = 16;
  double p2p_time_budget_s = 0.0;
  double vram_fraction = 0.98;
  int32_t vram_soak_s = 0;
  int32_t vram_static_s = 0;
  uint8_t gfx_verify = 1;  // "gfx-verify"
  int32_t graphics_verify_frames_count = 0;
  int32_t graphics_verify_dimension_count = 0;
  uint8_t run_gfx = 1;  // the graphics load beside the burn-in (TestConfig::load_gfx)
  int32_t pulse_seconds = 0;  // "pulse" runs when above 0
  uint8_t max_power = 0;
  uint8_t load_auto = 1;
  uint8_t load_compute = 0;
  uint8_t load_tensor = 0;
  uint8_t load_tensor_fp8 = 0;
  uint8_t load_fp64 = 0;
  uint8_t load_hbm = 1;
  uint8_t load_copy = 0;
  uint8_t load_raytrace = 0;
  uint8_t load_gemm = 1;
  uint8_t load_mma = 0;
  uint8_t load_mma_mem = 0;
  int32_t mma_select = 0;
  int32_t gemm_compute = 0;
  int32_t gemm_streams_count = 1;
  int32_t heat_tensor_acc = 4;
  int32_t heat_blocks_per_sm = 8;
  int32_t heat_hbm_mlp = 8;
  int32_t memory_window_s = 0;
  uint8_t adaptive_plateau = 0;
  uint8_t soak_holds_budget = 0;
  int32_t heat_iters = 16;
  int32_t heat_refill_depth = 3;
  int32_t heat_waves = 0;
  int32_t heat_hbm_buf_mb = 0;
  int32_t vram_kernel_code = 0;
  int32_t vram_rw_code = 0;
  int32_t load_probe = 0;
  // The knobs that have no field here, by name: a knob one step alone reads, held so by its
  // descriptor (core/knob_descriptor.h). A knob absent from it has its descriptor's base value.
  std::map<std::string, double> step_knobs;
};

}  // namespace xk
