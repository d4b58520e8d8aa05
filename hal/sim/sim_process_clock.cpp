#include "hal/sim/sim_process_clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "hal/sim/sim_runtime.h"

namespace xk {
namespace {

constexpr int64_t kOffsetNs = 1000000000;
constexpr int64_t kPollSliceMs = 20;

}  // namespace

int64_t SimProcessClock::nowNs() { return static_cast<int64_t>(m_machine.nowNs()) + kOffsetNs; }

void SimProcessClock::sleepMs(int64_t ms) {
  if (ms > 0) m_machine.sleepUntilNs(m_machine.nowNs() + static_cast<uint64_t>(ms) * 1000000);
}

bool SimProcessClock::waitHandle(intptr_t handle, int64_t timeout_ms) {
  m_machine.endTurnaround();  // this thread waits now, and the machine's time must run meanwhile
  const int64_t deadline = nowNs() + std::max<int64_t>(0, timeout_ms) * 1000000;
  for (;;) {
    const int64_t left_ns = deadline - nowNs();
    const double real_ms = left_ns > 0 ? static_cast<double>(left_ns) / 1e6 / m_machine.scale() : 0;
    const int slice = static_cast<int>(std::clamp<double>(real_ms + 0.999, left_ns > 0 ? 1 : 0, kPollSliceMs));
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    const int rc = ::poll(&p, 1, slice);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // a handle that cannot be waited on: let the caller look at it
    if (nowNs() >= deadline) return false;
  }
}

bool installSimProcessClock() {
  if (!simGpusRequested()) return false;
  SimMachine* machine = simMachine();
  if (!machine) return false;
  static SimProcessClock* clock = new SimProcessClock(machine->clock());  // lives for the process
  setClock(clock);
  return true;
}

}  // namespace xk
