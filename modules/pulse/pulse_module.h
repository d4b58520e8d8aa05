// The `pulse` step on NVIDIA cards: the di/dt burn on every card at once, its sweep fitted into the
// step's length, each rung told to the suite runner's journal hook, and each card's sweep turned
// into metrics, a status and, where the sweep did not settle the card, a failure text.
#pragma once

#include <string>
#include <vector>

#include "core/test_module.h"
#include "modules/pulse/didt_burn.h"

namespace xk {

class PulseModule final : public ITestModule {
 public:
  std::string name() const override;
  // One result per card, in the order of the list; every worker is joined before it returns.
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The burn's options of a pulse step of `pulse_seconds` S (20 when below 1): 2 s rungs, a budget of
// S, trunc((S - 3.5) / 2.2) swept rungs (at most 12, 3 when that gives less than 4), the run's stop
// query. The journal hook is added per card by the worker.
DidtOptions pulseDidtOptions(const TestConfig& config);

// The body of card `i`'s worker: the capability gate, the burn and its record into results[i].
void didtPulseWorker(size_t i, std::vector<GpuModuleResult>& results, const std::vector<GpuContext>& cards,
                     const TestConfig& config);

// Writes the card's metrics, status and failure from its sweep.
void recordPulseRungs(const DidtSweep& sweep, GpuModuleResult& result);

// "the card stopped answering on <the rung> of the di/dt sweep: <error>" for the first rung that
// stopped answering; the sweep's text when none did.
std::string stoppedAnsweringText(const DidtSweep& sweep);

}  // namespace xk
