#include "modules/common/plateau_detector.h"

#include <algorithm>

namespace xk {

bool PlateauDetector::store(double t, double value) {
  if (m_first_t < 0) m_first_t = t;
  m_readings.emplace_back(t, value);
  while (!m_readings.empty() && m_readings.front().first < t - m_window_s) m_readings.pop_front();
  return !(t < m_min_s || m_first_t > t - m_window_s);
}

bool PlateauDetector::add(double t, double value) {
  if (!store(t, value)) return false;
  double lo = m_readings.front().second, hi = lo;
  for (const auto& r : m_readings) {
    lo = std::min(lo, r.second);
    hi = std::max(hi, r.second);
  }
  return m_max_spread >= hi - lo;
}

bool PlateauDetector::meanBelow(double t, double value, double cap) {
  if (cap <= 0 || value <= 0) return false;
  if (!store(t, value)) return false;
  double sum = 0;
  for (const auto& r : m_readings) sum += r.second;
  return cap * m_max_spread > sum / static_cast<double>(m_readings.size());
}

}  // namespace xk
