/*
 * Moves the per-frame instance count by factors taken from a smoothed power-to-cap ratio, and
 * leaves it alone between due samples and on readings that are not positive.
 */
#include "modules/graphics/gfx_power_ramp.h"

#include <algorithm>
#include <cstdio>

#include "core/clock.h"

namespace xk {

void GfxPowerRamp::step() {
  if (!m_enabled) return;
  const int64_t now = clock().nowNs();
  if (now < m_next_ns) return;
  m_next_ns = now + 250'000'000;
  const GfxPower p = m_provider();
  if (p.cap_w <= 0 || p.now_w <= 0) return;
  const float ratio = static_cast<float>(p.now_w) / static_cast<float>(p.cap_w);
  m_ema = m_ema_valid ? 0.3f * ratio + 0.7f * m_ema : ratio;
  m_ema_valid = true;
  const float gap = 0.99f - m_ema;
  if (gap > 0.015f) {
    // A smoothed ratio of 0.90 leaves a gap of 0.09 and grows n by 18 %; from 0.84 down, growth
    // stays at 30 %.
    m_n *= 1.0f + std::min(0.3f, 2.0f * gap);
  } else if (m_ema > 1.005f) {
    m_n *= 0.97f;
  }
  if (m_n < m_min) m_n = m_min;
  if (m_n > m_max) m_n = m_max;
  if (m_trace) {
    std::fprintf(stderr, "[gfx-ramp] now=%dW cap=%dW pct=%.1f%% ema=%.1f%% n=%.0f\n", p.now_w, p.cap_w, ratio * 100.0,
                 m_ema * 100.0, m_n);
  }
}

}  // namespace xk
