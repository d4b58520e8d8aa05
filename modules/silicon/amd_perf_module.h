// The `perf` step on AMD cards: the peak arithmetic rate of each precision of the card's matrix
// family on the AMD peak kernels, each calibrated to about 10 ms a launch, proven to execute,
// ramped up and timed in windows of at least 0.6 s until five rates agree within 3 %; then the
// card's memory read rate, with the board's power and temperatures watched throughout. The status
// is Pass or Inconclusive, never Fail or Warning.
#pragma once

#include <string>
#include <vector>

#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {
namespace rocm {

class PerfModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// One card's measurement through `rt` (the module passes the AMD runtime).
GpuModuleResult amdPerfMeasure(GpuRuntime& rt, const GpuContext& ctx, const TestConfig& config);

}  // namespace rocm
}  // namespace xk
