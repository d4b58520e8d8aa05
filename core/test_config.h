// The one configuration record every module run receives. Copied by value: every string and hook
// is cloned, so a copy can be adjusted (per step, per card) without touching its source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/vendor.h"

namespace xk {

// Defined by the telemetry and soak code; the hooks below only pass them by reference.
struct LiveTelemetry;
struct HotTailReadings;

// The outcome handed with a phase name and a detail text to `on_phase`; its values are the
// modules' own (0 pass, 2 fail, 3 not measured, ...).
using PhaseOutcome = int32_t;

// What a long pass has done so far, handed to `on_progress` before each of its steps.
struct ProgressRecord {
  double total = 0;      // the pass's whole size, in `unit`
  std::string unit;      // "GiB", ...
  double fraction = 0;   // 0 to 1
};

// Field names that are also knob names of the suite plan are the knob names.
struct TestConfig {
  // Transfer, fabric and repetition.
  uint64_t buffer_bytes = 268435456;        // bandwidth/interconnect copy buffer
  uint64_t nccl_message_bytes = 67108864;   // all-reduce message size
  int32_t nccl_seconds = 0;                 // sustained all-reduce seconds; 0 = a single check
  int32_t warmup_iters = 4;
  int32_t inner_iters = 16;
  int32_t samples = 5;
  double p2p_time_budget_s = 0.0;           // peer matrix seconds; not above 0 (or NaN) = 180 s
  int32_t gemm_n = 1024;                    // order of the GEMM walk's square matrices

  // Compute checks.
  int32_t gemm_iters = 1;
  int32_t gemm_exact_c4_inputs = 4;
  std::optional<uint64_t> gemm_exact_seed;
  std::optional<uint64_t> soak_exact_seed;
  int32_t selftest_iters = 4096;
  int32_t sparsity_iters = 1;
  int32_t graphics_verify_frames_count = 0;     // 0 = the module's default
  int32_t graphics_verify_dimension_count = 0;  // 0 = the module's default
  int32_t raytrace_iters = 1;

  // Memory checks.
  double vram_fraction = 0.98;  // share of free video memory swept
  int32_t vram_retention_s = 0;
  int32_t vram_soak_s = 0;
  int32_t vram_static_s = 0;
  bool vram_mclk_sweep = false;
  bool vram_thermal_locate = false;
  int32_t vram_thermal_level = 0;  // 1..5; 0 = the module's default
  int32_t vram_thermal_max_c = 0;  // 0 = default cap
  int32_t vram_thermal_secs = 0;   // 0 = default cap

  // Soak, pulse and load.
  int32_t soak_seconds = 15;
  // The simulated machine's work scale (core/work_scale.h): the soak scales the repetitions of its
  // windows by it. Always 1 on real cards.
  double work_scale = 1.0;
  int32_t memory_window_s = 0;
  bool soak_budget_switch = false;
  bool mma_memory_variant = false;
  bool fp32_sgemm_form = false;
  int32_t pulse_seconds = 0;
  bool load_compute = false;
  bool load_tensor = false;
  bool load_tensor_fp8 = false;
  bool load_fp64 = false;
  bool load_hbm = true;
  bool load_copy = false;
  bool load_raytrace = false;
  bool load_gfx = false;
  bool desktop_run = false;  // set by the desktop application's check worker
  bool load_gemm = true;
  bool load_mma = false;
  bool load_mma_mem = false;
  bool load_auto = true;  // choose the blocks from the card's capabilities
  bool gfx_temp_n_power = false;
  bool soak_window_switch = false;
  bool adaptive_plateau = false;
  bool soak_holds_budget = false;
  int32_t plateau_axis = 0;  // 2 = the faster-rising axis
  bool graphics_load_active = false;
  int32_t load_probe = 0;    // 1 graphics, 2 shed, -1 off, 0 default
  double probe_graphics_w = 0.0;
  double probe_shed_w = 0.0;
  bool probe_ran = false;
  int32_t mma_recipe = 0;
  double die_probe_w[4] = {0.0, 0.0, 0.0, 0.0};  // at recipes 10, 20, 37 and 42
  int32_t heat_tensor_acc = 4;
  int32_t heat_blocks_per_sm = 8;
  int32_t heat_iters = 16;
  int32_t heat_refill_depth = 3;
  int32_t heat_waves = 0;
  int32_t heat_hbm_mlp = 8;
  int32_t heat_hbm_buf_mb = 0;
  int32_t vram_kernel_code = 0;    // 1 striding
  int32_t mma_select = 0;          // 1 on, 2 off, 0 default
  int32_t gemm_streams_count = 1;
  int32_t vram_rw_code = 0;        // 1 read-only
  bool max_power = false;
  bool skip_settle = false;       // the soak window measures from its start, without a settle delay
  bool gfx_temp_hotspot = false;  // the hotspot-temperature graphics recipe was forced by hand
  bool gfx_subprocess = false;    // the graphics load runs as a child process
  int32_t gemm_compute = 0;        // 1 fp16, 2 bf16, 3 fp8, 4 fp4, 5 fp32, 0 default
  // The knobs held by name (RunProfilePlan::step_knobs), as the plan gave them; a step reads its
  // own through its descriptor (knobValue in core/knob_descriptor.h).
  std::map<std::string, double> step_knobs;

  // Strings, selected card and hooks. A hook is called only when set.
  std::string telemetry_path;
  std::string run_id;
  std::string cap_source;  // "hotspot" or "any"; set by the soak in its own copy
  std::function<void(const std::string&)> on_stress_label;
  // The soak's own clock as its windows run: the seconds its windows have run so far (the sum its
  // record gives as soak_s_sum) and the seconds they are planned to run, never below the first.
  std::function<void(double elapsed_s, double planned_s)> on_soak_clock;
  std::function<void(const std::string& phase, PhaseOutcome, const std::string& detail)> on_phase;
  std::function<bool()> should_stop;           // empty: the run never stops early
  std::function<Result<Unit>(int)> device_probe;  // empty: no probe runs
  Vendor selected_vendor = kNoVendor;
  std::string selected_pci_bus_id;
  int32_t selected_gpu_index = 0;
  std::function<void(const LiveTelemetry&)> on_live_telemetry;
  double hot_check_short_s = 0.0;
  double hot_check_long_s = 0.0;
  std::function<void(int gpu, const std::string& window, const HotTailReadings&)> hot_check_start;
  std::function<bool(int gpu)> hot_check_running;
  std::function<void(int gpu)> hot_check_stop;
  std::function<void(int gpu, const std::string& pattern, int pass, uint64_t mismatches, bool measured)>
      on_sweep_pass;
  std::function<void(const ProgressRecord&)> on_progress;
  std::function<void(int gpu, int rung, int planned, double freq_hz, int duty_pct)> on_didt_rung;
};

}  // namespace xk
