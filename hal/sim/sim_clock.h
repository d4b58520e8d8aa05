// The time of simulated cards: nanoseconds on the host's steady clock, optionally run faster than
// real time, so a test measures long copies and timed windows without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace xk {

class SimClock {
 public:
  // scale > 1 runs simulated time that many times faster than real time; values below 1e-3 or
  // not finite count as 1.
  explicit SimClock(double scale = 1.0);

  // Simulated nanoseconds since the clock was made.
  uint64_t nowNs() const;
  double scale() const { return m_scale; }
  // Blocks until simulated time reaches t_ns.
  void sleepUntilNs(uint64_t t_ns) const;
  // Waits on cv (with lock held) until pred holds or simulated time reaches t_ns; answers pred().
  template <typename Pred>
  bool waitUntilNs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t t_ns, Pred pred) const {
    return cv.wait_until(lock, realPoint(t_ns), pred);
  }

 private:
  std::chrono::steady_clock::time_point realPoint(uint64_t t_ns) const;

  double m_scale;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace xk
