/*
 * Connects the VRAM step to the shared sweep: both vendor variants take their name from the same
 * step entry and call runVram, differing only in the vendor whose runtime they request.
 */
#include "modules/memory/vram_module.h"

#include "hal/runtime/card_runtime.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/memory/vram_sweep.h"
#include "modules/step_specs.h"

namespace xk::cuda {

std::string VramModule::name() const { return vramStep().name; }

ModuleResult VramModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runVram(runtimeOf(cards, Vendor::NVIDIA), config, cards);
}

}  // namespace xk::cuda

namespace xk::rocm {

std::string VramModule::name() const { return vramStep().name; }

ModuleResult VramModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runVram(runtimeOf(cards, Vendor::AMD), config, cards);
}

}  // namespace xk::rocm
