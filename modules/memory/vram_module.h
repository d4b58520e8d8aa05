// The `vram` and `vram-cold` steps' modules: one VRAM sweep per card, in parallel, through the CUDA
// runtime for NVIDIA cards and the HIP runtime for AMD cards (or the simulated cards of
// XK_SIM_GPUS). Both steps run the same check; on AMD cards it has no march and no localiser.
#pragma once

#include <string>
#include <vector>

#include "core/test_module.h"

namespace xk::cuda {

class VramModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::cuda

namespace xk::rocm {

class VramModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::rocm
