// The graphics burn's power ramp: steers the per-frame instance count so that board power settles
// just under the enforced limit. One step a frame; a power reading at most every 250 ms (on the
// process clock, core/clock.h).
#pragma once

#include <cstdint>
#include <functional>

#include "core/gfx_burn_options.h"

namespace xk {

class GfxPowerRamp {
 public:
  GfxPowerRamp(const std::function<GfxPower()>& provider, bool enabled, float n, float n_min, float n_max, bool trace)
      : m_provider(provider), m_enabled(enabled && static_cast<bool>(provider)), m_n(n), m_min(n_min), m_max(n_max),
        m_trace(trace) {}

  // Reads the provider when a sample is due and moves n: up by min(30 %, 2 x gap) while the
  // smoothed ratio is more than 1.5 % under 0.99, down by 3 % above 1.005, clamped to the limits.
  void step();
  float n() const { return m_n; }
  // The frame's instance count: n rounded.
  uint32_t count() const { return static_cast<uint32_t>(m_n + 0.5f); }

 private:
  const std::function<GfxPower()>& m_provider;
  bool m_enabled;
  float m_n;
  float m_min;
  float m_max;
  bool m_trace;
  float m_ema = 0;
  bool m_ema_valid = false;
  int64_t m_next_ns = INT64_MIN;
};

}  // namespace xk
