#include "hal/sim/sim_clock.h"

#include <cmath>
#include <thread>

namespace xk {

SimClock::SimClock(double scale)
    : m_scale(std::isfinite(scale) && scale >= 1e-3 ? scale : 1.0), m_start(std::chrono::steady_clock::now()) {}

uint64_t SimClock::nowNs() const {
  auto real = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m_start).count();
  return static_cast<uint64_t>(real * m_scale);
}

std::chrono::steady_clock::time_point SimClock::realPoint(uint64_t t_ns) const {
  auto real_ns = static_cast<int64_t>(static_cast<double>(t_ns) / m_scale);
  return m_start + std::chrono::nanoseconds(real_ns);
}

void SimClock::sleepUntilNs(uint64_t t_ns) const { std::this_thread::sleep_until(realPoint(t_ns)); }

}  // namespace xk
