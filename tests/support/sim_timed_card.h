// One simulated card for tests that launch and time kernels directly: current on its vendor's
// runtime, with the process's clock following its machine's modelled time, as a run on simulated
// cards does.
#pragma once

#include <utility>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sim_cards.h"

namespace xk::test {

// A card of `vendor` as the short form makes it, with `sm_count` multiprocessors (compute units
// on AMD cards) and `faults`.
inline SimCardSpec simCardOf(Vendor vendor, int sm_count, std::vector<SimFault> faults = {}) {
  SimCardSpec card = simCardDefaults(vendor, 0);
  card.sm_count = sm_count;
  card.faults = std::move(faults);
  return card;
}

// A machine of that one card; the process clock is the machine's while it lives.
struct SimTimedCard {
  explicit SimTimedCard(const SimCardSpec& card) : SimTimedCard(machineOf(card)) {}
  // The first card of `spec`, on a machine of that description.
  explicit SimTimedCard(const SimMachineSpec& spec)
      : machine(spec), process_clock(machine.clock()), scoped_clock(process_clock),
        rt(&machine.runtime(spec.cards.at(0).vendor)) {
    rt->setDevice(0);
  }
  // The short form's card of `vendor` with `sm_count` multiprocessors and `faults`.
  SimTimedCard(Vendor vendor, int sm_count, std::vector<SimFault> faults = {})
      : SimTimedCard(simCardOf(vendor, sm_count, std::move(faults))) {}
  SimTimedCard(const SimTimedCard&) = delete;
  SimTimedCard& operator=(const SimTimedCard&) = delete;

  SimMachine machine;
  SimProcessClock process_clock;
  ScopedClock scoped_clock;
  GpuRuntime* rt = nullptr;
};

}  // namespace xk::test
