// The `nccl` step: repeated sum all-reduces of one single-precision message across every card of
// the run through the collective library, each answer compared on every card with the exact sum
// and every card's input checked for being left alone. The NVIDIA module drives the cards through
// the CUDA runtime and NCCL (or the simulated cards and their simulated collective); no collective
// library is opened for AMD cards, so their module ends with the AMD outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/test_config.h"
#include "core/test_module.h"
#include "hal/runtime/collective_library.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// How long one all-reduce may take before the fabric is given up as wedged, on the process clock.
inline constexpr int64_t kAllReduceDeadlineNs = 120'000'000'000;

// Opens the collective library for the cards of a vendor; empty with the reason when there is none.
using CollectiveOpener = std::function<std::unique_ptr<CollectiveLibrary>(Vendor vendor, std::string& reason)>;

// A step that could not start: every card Inconclusive with `text` as its evidence.
ModuleResult inconclusiveForAll(const std::vector<GpuContext>& cards, const std::string& text);
// "2.26.2" of 22602, "2.8.4" of 2804, "unknown" of 0 or less.
std::string ncclVersionText(int32_t version);
// Why a library of `version` cannot run on cards of these compute capabilities; empty when it can.
std::string ncclCapabilityRefusal(int32_t version, const std::vector<std::string>& capabilities);
// The evidence of a run with no collective library for the first card's vendor.
std::string missingCollectiveText(Vendor vendor, const std::string& reason);

// The whole step on the cards of one runtime through the library `open` gives.
ModuleResult runAllReduce(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards,
                          const CollectiveOpener& open);

}  // namespace xk

namespace xk::cuda {

class NcclModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::cuda

namespace xk::rocm {

class NcclModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

}  // namespace xk::rocm
