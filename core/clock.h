// The one place every wait on time takes its clock from, so tests can run schedules in virtual time.
#pragma once

#include <cstdint>

namespace xk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since an arbitrary start; never goes back.
  virtual int64_t nowMs() = 0;
  // The same time in nanoseconds, for timing short work; a clock without a finer reading answers
  // its milliseconds.
  virtual int64_t nowNs() { return nowMs() * 1000000; }
  virtual void sleepMs(int64_t ms) = 0;
  // Waits up to timeout_ms for a waitable handle (a file descriptor on Linux) to signal;
  // true when it signalled. The child runner waits on a child this way in its slices.
  virtual bool waitHandle(intptr_t handle, int64_t timeout_ms) = 0;
};

// The process clock: the system's steady clock unless a test installed another.
Clock& clock();

// Installs a clock for the whole process (nullptr restores the system clock). The caller keeps it
// alive while installed; install before any thread that waits is started.
void setClock(Clock* replacement);

}  // namespace xk
