#include "hal/sim/sim_clock.h"

#include <algorithm>
#include <cmath>

namespace xk {

SimClock::SimClock(double scale)
    : m_scale(std::isfinite(scale) && scale >= 1e-3 ? scale : 1.0), m_start(std::chrono::steady_clock::now()) {}

uint64_t SimClock::rawNs() const {
  auto real = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m_start).count();
  return static_cast<uint64_t>(real * m_scale);
}

uint64_t SimClock::nowLocked() const {
  const uint64_t raw = rawNs();
  uint64_t v = raw > m_lag_ns ? raw - m_lag_ns : 0;
  for (const auto& [id, t] : m_holds) v = std::min(v, t);
  m_last_ns = std::max(m_last_ns, v);
  return m_last_ns;
}

uint64_t SimClock::nowNs() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return nowLocked();
}

uint64_t SimClock::hold(uint64_t t_ns) {
  std::lock_guard<std::mutex> lock(m_mu);
  const uint64_t id = m_next_hold++;
  m_holds.emplace(id, std::max(t_ns, nowLocked()));
  return id;
}

void SimClock::release(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    const uint64_t before = nowLocked();
    m_holds.erase(id);
    // The time the clock stood still is lag: it goes on from `before`, not from the host's time.
    const uint64_t raw = rawNs();
    if (raw > m_lag_ns && raw - m_lag_ns > before) m_lag_ns = raw - before;
  }
  m_cv.notify_all();
}

void SimClock::sleepUntilNs(uint64_t t_ns) const {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    if (nowLocked() >= t_ns) return;
    uint64_t cap = UINT64_MAX;
    for (const auto& [id, t] : m_holds) cap = std::min(cap, t);
    if (cap < t_ns) {
      // Held below the target: wait for a release (and look again now and then).
      m_cv.wait_for(lock, std::chrono::milliseconds(5));
      continue;
    }
    const auto real_ns = static_cast<int64_t>(static_cast<double>(t_ns + m_lag_ns) / m_scale);
    m_cv.wait_until(lock, m_start + std::chrono::nanoseconds(real_ns) + std::chrono::nanoseconds(1));
  }
}

}  // namespace xk
