// The decisions a soak window makes about its heaters before the first pass: which role the
// tensor recipe plays, whether the graphics load heats the window alone, whether the memory heater
// is shed; and the host copies that go with one verify launch.
#pragma once

#include <cstdint>

#include "core/test_config.h"
#include "modules/soak/mma_recipe.h"

namespace xk {

struct HeaterRoles {
  bool graphics_alone = false;  // automatic loads, no HBM, graphics on: graphics heats alone
  bool memory_shed = false;     // automatic loads, no HBM, no graphics: the memory window heated it
  bool gemm_on = false;
  bool mma_auto = false;
  MmaRole role = MmaRole::Die;
};

// From the window's configuration and whether the card has HBM memory. `mma_mem_split` is
// `cfg.mma_memory_variant`; the graphics switch is `cfg.load_gfx`.
HeaterRoles heaterRoles(const TestConfig& cfg, bool hbm);

// Host copy rounds that last about one verify launch: 4 when the copy time is not above 0, else
// kernel_ms / copy_ms rounded, within 1 to 64.
int32_t copyRounds(double kernel_ms, double copy_ms);

}  // namespace xk
