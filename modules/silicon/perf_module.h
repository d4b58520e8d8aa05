// The `perf` step on NVIDIA cards: every card's peak arithmetic rate per precision with its board
// power, the card's memory-read bandwidth, and the power, clock and temperature statistics of the
// whole step, with the plausibility checks that withdraw rates that cannot be executed kernel work.
// The status is Pass or Inconclusive, never Fail or Warning.
#pragma once

#include <string>
#include <vector>

#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

class PerfModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The step through a given runtime (the module passes the NVIDIA one).
ModuleResult runPerf(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards);

}  // namespace xk
