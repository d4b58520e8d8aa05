/*
 * Turns a run's configuration, the first card and four environment overrides into up to three soak
 * windows, then derives each window's configuration from the run's. Planning settles the split
 * first, because the memory, power and main durations all depend on it. The builders then read
 * that same plan, so the main window can take the HBM load back when no memory window was planned.
 * A duration of 0 means the window is not planned.
 */
#include "modules/soak/soak_window_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/check_environment.h"
#include "core/work_scale.h"

namespace xk {
namespace {

// A scaled window never runs shorter than the soak's own floor (the soak_s_sum row's).
constexpr double kScaledWindowFloorS = 8;

int windowSeconds(const char* row, double scale) {
  return static_cast<int>(std::lround(scaleRepetition(soakRepetition(row).value, scale, kScaledWindowFloorS)));
}

bool envIs(const char* value, const char* want) { return value != nullptr && std::strcmp(value, want) == 0; }

// Matches 10.0, 10.3, every 9.x and 8.0; 8.9, for example, does not split unless the environment
// forces it.
bool splitsTensorAndMemory(const SoakPlanCard& c) {
  return (c.major == 10 && (c.minor == 0 || c.minor == 3)) || c.major == 9 || (c.major == 8 && c.minor == 0);
}

}  // namespace

SoakPlanEnv soakPlanEnvironment() {
  return {checkEnv("XK_MMA_SPLIT"), checkEnv("XK_MMA_SPLIT_POWER"), checkEnv("XK_MMA_SPLIT_MEM"),
          checkEnv("XK_GFX_FORCE_RECIPE")};
}

bool splitPowerWindow(const char* value, int major) {
  if (envIs(value, "1")) return true;
  if (envIs(value, "0")) return false;
  return major == 9;
}

SoakWindowPlan planSoakWindows(const TestConfig& config, const SoakPlanCard& first, const SoakPlanEnv& env) {
  SoakWindowPlan plan;
  const int soak_s = config.soak_seconds;
  if (first.present) {
    // The override "1" replaces only the capability test; HBM, automatic load, the GEMM load and
    // an unset mma_select are still required.
    plan.split = config.mma_select == 0 && config.load_auto && config.load_gemm && first.hbm &&
                 (envIs(env.mma_split, "1") || splitsTensorAndMemory(first));
    if (plan.split) {
      if (config.adaptive_plateau) {
        plan.memory_s = windowSeconds("adaptive_window_s", config.work_scale);
      } else {
        // At least half the soak goes to memory, provided 60 s remain for the main window: 300 s
        // with a 40 s setting gives 150 and 150, while 100 s would leave only 50, so memory gets
        // 0.
        const int m = std::max(config.memory_window_s, soak_s / 2);
        plan.memory_s = soak_s - m < 60 ? 0 : m;
      }
    } else if (config.load_auto && !first.hbm && config.memory_window_s >= 20 &&
               soak_s - config.memory_window_s >= 60) {
      plan.memory_s = config.memory_window_s;
    }
    if (plan.split) {
      if (envIs(env.mma_split_mem, "read"))
        plan.memory_read = true;
      else if (envIs(env.mma_split_mem, "recipe"))
        plan.memory_read = false;
      else
        plan.memory_read = (first.major == 10 && (first.minor == 0 || first.minor == 3)) ||
                           (first.major == 9 && first.enforced_limit_w > 0 && first.enforced_limit_w <= 600);
    }
  }
  plan.hotspot_forced = envIs(env.gfx_force_recipe, "temp_hotspot");
  // Power time is not taken out of main_s, so this window lengthens the step.
  plan.power_s = plan.split && splitPowerWindow(env.mma_split_power, first.major)
                     ? windowSeconds("power_window_s", config.work_scale)
                     : 0;
  // With adaptive plateau the main length comes from its own table row, so soak_seconds and
  // memory_s do not affect it.
  plan.main_s = config.adaptive_plateau ? windowSeconds("adaptive_window_s", config.work_scale) : soak_s - plan.memory_s;
  if (plan.power_s > 0) plan.main_label = "hotspot temp";
  return plan;
}

TestConfig memoryWindowConfig(const TestConfig& config, const SoakWindowPlan& plan) {
  TestConfig w = config;
  w.load_compute = w.load_tensor = w.load_tensor_fp8 = w.load_fp64 = w.load_copy = false;
  w.load_gfx = w.load_gemm = w.load_mma = w.load_mma_mem = w.load_auto = false;
  w.load_hbm = true;
  if (w.heat_hbm_mlp <= 8) w.heat_hbm_mlp = 16;
  w.max_power = false;
  w.skip_settle = true;
  w.soak_seconds = plan.memory_s;
  w.load_probe = -1;
  w.plateau_axis = 0;
  if (plan.split) {
    // Overwrites the load_hbm set above, so exactly one of the two memory loads runs.
    w.load_hbm = plan.memory_read;
    w.load_mma_mem = !plan.memory_read;
    if (plan.memory_read) w.vram_rw_code = 1;
    w.mma_memory_variant = true;
    w.plateau_axis = config.adaptive_plateau ? 3 : 0;
  }
  w.cap_source = "memheat";
  return w;
}

TestConfig powerWindowConfig(const TestConfig& config, const SoakWindowPlan& plan) {
  TestConfig w = config;
  w.load_compute = true;
  w.load_tensor = w.load_tensor_fp8 = w.load_fp64 = w.load_hbm = w.load_copy = w.load_raytrace = false;
  w.load_gfx = w.load_gemm = w.load_mma = w.load_mma_mem = false;
  w.fp32_sgemm_form = true;
  w.soak_seconds = plan.power_s;
  w.plateau_axis = 0;
  w.skip_settle = true;
  w.load_probe = -1;
  w.cap_source = "power";
  return w;
}

TestConfig mainWindowConfig(const TestConfig& config, const SoakWindowPlan& plan) {
  TestConfig w = config;
  w.soak_seconds = plan.main_s;
  if (plan.split) {
    w.mma_select = 1;
    // Without a memory window, the main window must heat the HBM itself.
    w.load_hbm = plan.memory_s <= 0;
    w.mma_memory_variant = true;
  }
  // A configured gfx_temp_n_power wins over the forced hotspot recipe.
  w.gfx_temp_hotspot = plan.hotspot_forced && !config.gfx_temp_n_power;
  w.plateau_axis = config.adaptive_plateau ? 1 : 0;
  w.cap_source = plan.memory_s > 0 || plan.power_s > 0 ? "hotspot" : "any";
  return w;
}

}  // namespace xk
