// The process clock of a run on simulated cards: the machine's own time, so what a check times,
// plans or waits for on the host passes in the cards' time, unaffected by the host's load.
#pragma once

#include "core/clock.h"
#include "hal/sim/sim_clock.h"

namespace xk {

class SimProcessClock final : public Clock {
 public:
  explicit SimProcessClock(SimClock& machine) : m_machine(machine) {}

  // Machine time plus one second, so no reading is 0.
  int64_t nowMs() override { return nowNs() / 1000000; }
  int64_t nowNs() override;
  void sleepMs(int64_t ms) override;
  // Polls the handle in short real slices until it signals or `timeout_ms` of machine time pass.
  bool waitHandle(intptr_t handle, int64_t timeout_ms) override;

 private:
  SimClock& m_machine;
};

// Makes the simulated machine's clock the process clock when XK_SIM_GPUS describes a machine;
// answers whether it did. Call before any thread that waits is started.
bool installSimProcessClock();

}  // namespace xk
