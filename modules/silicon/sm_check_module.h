// The per-SM arithmetic self-test, the steps "sm-check" and "sm-check-cold" on NVIDIA cards: on
// each card, 16 blocks of 128 threads per SM run `smCheckKernel`, and the counters it keeps per SM
// judge the card. An SM with a thread that computed wrong fails the card (it is named as a fault
// unit); blocks that did not reach every SM leave it Inconclusive; otherwise it passes.
#pragma once

#include <string>
#include <vector>

#include "core/inject_spec.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

class SmCheckModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The check on one card through `rt`, with the integer injector and the rounding-chain injector
// (its mask already cut to 32 bits). A failed runtime call answers its error; the partial result
// is dropped and every device buffer released.
Result<GpuModuleResult> runSmCheck(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                   const InjectSpec& integer_inject, const InjectSpec& fp_inject);

}  // namespace xk
