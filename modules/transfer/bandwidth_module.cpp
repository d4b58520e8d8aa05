/*
 * Adapts the shared bandwidth check to the module interface once per vendor: both classes take
 * their name from the step's spec and differ only in the vendor whose runtime they request for the
 * cards.
 */
#include "modules/transfer/bandwidth_module.h"

#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/step_specs.h"
#include "modules/transfer/bandwidth_check.h"

namespace xk::cuda {

std::string BandwidthModule::name() const { return bandwidthStep().name; }

ModuleResult BandwidthModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runBandwidth(runtimeOf(cards, Vendor::NVIDIA), config, cards);
}

}  // namespace xk::cuda

namespace xk::rocm {

std::string BandwidthModule::name() const { return bandwidthStep().name; }

ModuleResult BandwidthModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runBandwidth(runtimeOf(cards, Vendor::AMD), config, cards);
}

}  // namespace xk::rocm
