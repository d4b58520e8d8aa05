// The `silicon` step: characterises each card's compute silicon. It counts the compute units that
// really run work (the census), measures the core clock and the FMA throughput per clock and per
// unit in short timed windows for FP64 and FP32, and reads the cache latency staircase. It
// measures and never blames the card: Pass when the census agrees with the driver and both
// precisions produced valid windows, otherwise Inconclusive. The NVIDIA module runs through the CUDA
// runtime, the AMD one through the HIP runtime (or each through the simulated cards).
#pragma once

#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// The staircase refusal every AMD card carries in place of the staircase.
inline constexpr const char* kAmdStaircaseRefusal =
    "read on NVIDIA only -- on an RX 7600 the driver moved the memory clock under a one-thread chase";

// One card's sequence: select it, read its parameters, census, windows, staircase (NVIDIA only),
// evidence and status. A failed GPU call (other than the staircase's) is the error.
Result<GpuModuleResult> siliconChecks(GpuRuntime& rt, const GpuContext& gpu);

// Every card on a worker of its own.
ModuleResult runSilicon(GpuRuntime& rt, const std::vector<GpuContext>& cards);

}  // namespace xk

namespace xk::cuda {

class SiliconModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::cuda

namespace xk::rocm {

class SiliconModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::rocm
