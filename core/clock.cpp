/*
 * Provides the steady system clock and a process-wide atomic pointer that can put another Clock in
 * its place, with null meaning the system clock.
 */
#include "core/clock.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace xk {
namespace {

class SteadyClock final : public Clock {
 public:
  int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void sleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  bool waitHandle(intptr_t handle, int64_t timeout_ms) override {
    // Fixed once, so an interrupted poll resumes with the time left: with 1000 ms asked and a
    // signal after 300, the next poll gets 700. A timeout of zero or less polls without blocking.
    const int64_t deadline = nowMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
      pollfd p{static_cast<int>(handle), POLLIN, 0};
      int64_t left = deadline - nowMs();
      if (left < 0) left = 0;
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return true;  // a handle that cannot be waited on: let the caller look at it
    }
  }
};

SteadyClock g_steady;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_steady;
}

// The release store pairs with the acquire load in clock(), so a thread that sees the new pointer
// also sees the object built before it.
void setClock(Clock* replacement) { g_clock.store(replacement, std::memory_order_release); }

}  // namespace xk
