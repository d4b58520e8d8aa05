// The `vram` and `vram-cold` steps' module for NVIDIA cards: one VRAM sweep per card, in parallel,
// through the CUDA runtime (or the simulated cards of XK_SIM_GPUS). Both steps run the same check.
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
