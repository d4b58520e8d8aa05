// The sliding-window test behind a soak window's early end (modules/soak/soak_window_end.h) and the
// AMD soak's heater guard: whether a reading has held steady over a whole window, or whether its
// mean stays under a share of a cap.
#pragma once

#include <deque>
#include <utility>

namespace xk {

class PlateauDetector {
 public:
  // The edge and hotspot plateaus: (45, 120, max_spread).
  explicit PlateauDetector(double max_spread) : PlateauDetector(45, 120, max_spread) {}
  PlateauDetector(double min_s, double window_s, double max_spread)
      : m_min_s(min_s), m_window_s(window_s), m_max_spread(max_spread) {}

  // Adds a reading; true once t >= min_s, the readings cover a whole window and their spread
  // (largest - smallest) is at most max_spread.
  bool add(double t, double value);
  // Adds a reading (storing nothing when cap or value is not above 0); true once the covered
  // window's mean is below cap x max_spread.
  bool meanBelow(double t, double value, double cap);

 private:
  // Steps shared by both tests: stores the reading; whether the readings may be judged yet.
  bool store(double t, double value);

  double m_min_s;
  double m_window_s;
  double m_max_spread;
  double m_first_t = -1;
  std::deque<std::pair<double, double>> m_readings;  // (t, value), oldest first
};

}  // namespace xk
