// The windows of one NVIDIA soak step: an optional memory-heating window, an optional short power
// window and the main hot window, decided from the configuration, the first card and the
// environment's overrides, and the configuration each window runs with.
#pragma once

#include <string>

#include "core/test_config.h"

namespace xk {

// What the plan needs to know of the first card (none: `present` false).
struct SoakPlanCard {
  bool present = false;
  bool hbm = false;
  int major = 0, minor = 0;
  double enforced_limit_w = 0;  // 0 when not read
};

// The environment's overrides; null when unset.
struct SoakPlanEnv {
  const char* mma_split = nullptr;        // XK_MMA_SPLIT
  const char* mma_split_power = nullptr;  // XK_MMA_SPLIT_POWER
  const char* mma_split_mem = nullptr;    // XK_MMA_SPLIT_MEM
  const char* gfx_force_recipe = nullptr; // XK_GFX_FORCE_RECIPE
};
SoakPlanEnv soakPlanEnvironment();

struct SoakWindowPlan {
  int memory_s = 0;
  bool split = false;        // the tensor heater and the memory heater run in separate windows
  bool memory_read = false;  // split: the memory window runs the read kernel, else the tensor recipe
  int power_s = 0;
  int main_s = 0;
  bool hotspot_forced = false;  // XK_GFX_FORCE_RECIPE=temp_hotspot
  const char* main_label = "power + hotspot temp";
};

// "1" yes, "0" no; unset or any other value: yes exactly on capability major 9.
bool splitPowerWindow(const char* value, int major);

SoakWindowPlan planSoakWindows(const TestConfig& config, const SoakPlanCard& first, const SoakPlanEnv& env);

// Each window's configuration, a copy of the run's with the window's changes.
TestConfig memoryWindowConfig(const TestConfig& config, const SoakWindowPlan& plan);
TestConfig powerWindowConfig(const TestConfig& config, const SoakWindowPlan& plan);
TestConfig mainWindowConfig(const TestConfig& config, const SoakWindowPlan& plan);

}  // namespace xk
