// A clock for tests: time moves only when someone sleeps or waits on it, never in real time.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace xk::test {

class ManualClock final : public Clock {
 public:
  int64_t nowMs() override { return m_now.load(); }
  void sleepMs(int64_t ms) override {
    if (ms > 0) m_now += ms;
  }
  // Gives the handle a few real milliseconds to signal (a killed child needs a moment to go);
  // when it has not, the whole timeout passes in virtual time.
  bool waitHandle(intptr_t handle, int64_t timeout_ms) override {
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms > 0 ? kRealGraceMs : 0) > 0) return true;
    sleepMs(timeout_ms);
    return false;
  }
  void advance(int64_t ms) { m_now += ms; }

 private:
  static constexpr int kRealGraceMs = 5;
  std::atomic<int64_t> m_now{1000};
};

// Installs a clock for one scope.
class ScopedClock {
 public:
  // Scopes nest: the clock installed before comes back at scope end.
  explicit ScopedClock(Clock& c) : m_previous(&clock()) { setClock(&c); }
  ~ScopedClock() { setClock(m_previous); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* m_previous;
};

}  // namespace xk::test
