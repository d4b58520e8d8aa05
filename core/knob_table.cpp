/*
 * Ties run plan fields to their names, types and configuration counterparts in one table, and
 * fills a configuration from a plan by walking it. Each row comes from a macro that turns a single
 * identifier into the key string and the member pointers, so an identifier that is not a field of
 * the records its macro uses does not compile. Whether a row has a configuration pointer decides
 * if the copy touches it.
 */
#include "core/knob_table.h"

namespace xk {

// The knob's name is the field's name in both records, so the table spells each name once.
#define XK_FLAG(n) KnobDescriptor{#n, KnobType::flag, &RunProfilePlan::n}
// The initialisers are positional and must follow the member order of KnobDescriptor. Here the two
// nulls stand for plan_int and plan_real, so the last pointer lands in config_flag.
#define XK_FLAG_CFG(n) KnobDescriptor{#n, KnobType::flag, &RunProfilePlan::n, nullptr, nullptr, &TestConfig::n}
#define XK_INT(n) KnobDescriptor{#n, KnobType::int32, nullptr, &RunProfilePlan::n}
#define XK_INT_CFG(n) KnobDescriptor{#n, KnobType::int32, nullptr, &RunProfilePlan::n, nullptr, nullptr, &TestConfig::n}
// The first two nulls skip plan_flag and plan_int, the next two config_flag and config_int.
#define XK_REAL_CFG(n) \
  KnobDescriptor{#n, KnobType::real, nullptr, nullptr, &RunProfilePlan::n, nullptr, nullptr, &TestConfig::n}

const std::vector<KnobDescriptor>& knobTable() {
  // Built once, on the first call, and shared by later callers, who may keep the reference while
  // the program runs. A new row takes a _CFG macro only when TestConfig has a field of the same
  // name.
  static const std::vector<KnobDescriptor> kTable = {
      XK_FLAG(bandwidth),
      XK_FLAG(compute),
      XK_FLAG(perf),
      XK_FLAG(topology),
      XK_FLAG(nccl),
      XK_FLAG(selftest),
      XK_FLAG(silicon),
      XK_FLAG(vram),
      XK_FLAG(sparsity),
      XK_FLAG(raytrace),
      XK_FLAG(gfx_verify),
      XK_FLAG(jpeg),
      XK_FLAG(cold),
      XK_INT(soak_s_sum),
      XK_FLAG(run_gfx),  // makeTestConfig copies it into load_gfx
      XK_INT_CFG(pulse_seconds),
      XK_FLAG_CFG(max_power),
      XK_FLAG_CFG(load_auto),
      XK_FLAG_CFG(load_compute),
      XK_FLAG_CFG(load_tensor),
      XK_FLAG_CFG(load_tensor_fp8),
      XK_FLAG_CFG(load_fp64),
      XK_FLAG_CFG(load_hbm),
      XK_FLAG_CFG(load_copy),
      XK_FLAG_CFG(load_raytrace),
      XK_FLAG_CFG(load_gemm),
      XK_FLAG_CFG(load_mma),
      XK_FLAG_CFG(load_mma_mem),
      XK_INT_CFG(mma_select),
      XK_INT_CFG(gemm_compute),
      XK_INT_CFG(gemm_streams_count),
      XK_INT_CFG(heat_tensor_acc),
      XK_INT_CFG(heat_blocks_per_sm),
      XK_INT_CFG(heat_hbm_mlp),
      XK_INT_CFG(memory_window_s),
      XK_FLAG_CFG(adaptive_plateau),
      XK_FLAG_CFG(soak_holds_budget),
      XK_INT_CFG(gemm_iters),
      XK_INT_CFG(gemm_exact_c4_inputs),
      XK_INT_CFG(raytrace_iters),
      XK_INT_CFG(samples),
      XK_INT_CFG(inner_iters),
      XK_REAL_CFG(p2p_time_budget_s),
      XK_INT_CFG(sparsity_iters),
      XK_INT_CFG(graphics_verify_frames_count),
      XK_INT_CFG(graphics_verify_dimension_count),
      XK_INT_CFG(selftest_iters),
      XK_REAL_CFG(vram_fraction),
      XK_INT_CFG(vram_soak_s),
      XK_INT_CFG(vram_static_s),
      XK_INT_CFG(heat_iters),
      XK_INT_CFG(heat_refill_depth),
      XK_INT_CFG(heat_waves),
      XK_INT_CFG(heat_hbm_buf_mb),
      XK_INT_CFG(vram_kernel_code),
      XK_INT_CFG(vram_rw_code),
      XK_INT_CFG(load_probe),
  };
  return kTable;
}

#undef XK_FLAG
#undef XK_FLAG_CFG
#undef XK_INT
#undef XK_INT_CFG
#undef XK_REAL_CFG

void copyKnobsToConfig(const RunProfilePlan& plan, TestConfig& config) {
  for (const KnobDescriptor& k : knobTable()) {
    switch (k.type) {
      case KnobType::flag:
        // The plan's uint8_t becomes a bool, true for any non-zero value. A row such as bandwidth
        // has a null config_flag and is skipped.
        if (k.config_flag != nullptr) config.*k.config_flag = plan.*k.plan_flag != 0;
        break;
      case KnobType::int32:
        if (k.config_int != nullptr) config.*k.config_int = plan.*k.plan_int;
        break;
      case KnobType::real:
        if (k.config_real != nullptr) config.*k.config_real = plan.*k.plan_real;
        break;
    }
  }
}

}  // namespace xk
