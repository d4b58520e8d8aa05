// The `bandwidth` step's modules: the NVIDIA one runs the check through the CUDA runtime, the AMD
// one through the HIP runtime (or each through the simulated cards of XK_SIM_GPUS).
#pragma once

#include <string>
#include <vector>

#include "core/test_module.h"

namespace xk::cuda {

class BandwidthModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::cuda

namespace xk::rocm {

class BandwidthModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::rocm
