// The `interconnect` step: how fast each card copies inside its own memory, how fast and how
// correctly every card copies to every other over peer access (the peer matrix, cut by a time
// budget), and whether the cards' NVLink links logged recovery events while those copies ran. The
// NVIDIA module runs it through the CUDA runtime, the AMD one through the HIP runtime (or each
// through the simulated cards of XK_SIM_GPUS); the AMD cards' telemetry has no NVLink, so their
// verdict comes from the copies alone.
#pragma once

#include <string>
#include <vector>

#include "core/test_config.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// The peer matrix's budget when the configuration gives none.
inline constexpr double kDefaultPeerBudgetS = 180.0;

// config.p2p_time_budget_s when it is above 0, else (also when it is not a number) 180 s.
double peerTimeBudget(const TestConfig& config);

// The whole step on the cards of one runtime. The budget is counted on the process clock
// (core/clock.h) from the start of the step, own copies included.
ModuleResult runInterconnect(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards);

}  // namespace xk

namespace xk::cuda {

class InterconnectModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::cuda

namespace xk::rocm {

class InterconnectModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::rocm
