/*
 * Settles, from configuration and timings alone, which heaters a window uses and how many host
 * copies accompany a launch.
 */
#include "modules/soak/heater_plan.h"

#include <algorithm>
#include <cmath>

namespace xk {

HeaterRoles heaterRoles(const TestConfig& cfg, bool hbm) {
  HeaterRoles r;
  r.graphics_alone = cfg.load_auto && !hbm && cfg.load_gfx;
  r.memory_shed = cfg.load_auto && !hbm && !cfg.load_gfx;
  r.gemm_on = cfg.load_gemm && !r.graphics_alone;
  r.mma_auto = r.gemm_on && cfg.mma_select != 2;
  if (!cfg.load_mma_mem || cfg.load_mma || r.mma_auto) {
    r.role = MmaRole::Die;
  } else {
    r.role = cfg.mma_memory_variant ? MmaRole::MemoryStream : MmaRole::Memory;
  }
  return r;
}

int32_t copyRounds(double kernel_ms, double copy_ms) {
  if (!(copy_ms > 0)) return 4;
  // 10 ms over 4 ms gives 2.5, rounded to 3. The limits apply before the cast, so a huge ratio
  // cannot overflow int32_t.
  const double r = std::trunc(kernel_ms / copy_ms + 0.5);
  if (!(r >= 1)) return 1;
  return r > 64 ? 64 : static_cast<int32_t>(r);
}

}  // namespace xk
