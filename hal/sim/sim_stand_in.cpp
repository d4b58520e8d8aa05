#include "hal/sim/sim_stand_in.h"

#include <dlfcn.h>

#include "hal/runtime/card_stand_in.h"
#include "hal/runtime/collective_library.h"
#include "hal/runtime/nvjpeg_library.h"
#include "hal/runtime/unavailable_gpu_runtime.h"
#include "hal/sim/sim_collective.h"
#include "hal/sim/sim_nvjpeg.h"
#include "hal/sim/sim_runtime.h"
#include "hal/sim/sim_vulkan.h"

namespace xk {
namespace {

class SimulatedMachine final : public CardStandIn {
 public:
  bool active() override { return simGpusRequested(); }

  GpuRuntime& runtime(Vendor vendor) override {
    if (SimMachine* m = simMachine()) return m->runtime(vendor);
    // A description that cannot be read: every call answers why.
    static GpuRuntime* broken_nv =
        makeUnavailableGpuRuntime(Vendor::NVIDIA, "cuda", gpu_status::kNoDevice, simMachineError()).release();
    static GpuRuntime* broken_amd =
        makeUnavailableGpuRuntime(Vendor::AMD, "hip", gpu_status::kNoDevice, simMachineError()).release();
    return vendor == Vendor::AMD ? *broken_amd : *broken_nv;
  }

  std::unique_ptr<CollectiveLibrary> collectiveLibrary(std::string& reason) override {
    SimMachine* machine = simMachine();
    if (!machine) {
      reason = simMachineError();
      return nullptr;
    }
    auto lib = std::make_unique<CollectiveLibrary>();
    fillSimulatedCollective(*lib, *machine);
    return lib;
  }

  bool fillNvjpeg(NvjpegLibrary& lib) override {
    SimMachine* machine = simMachine();
    if (!machine || !machine->spec().nvjpeg_library) return false;
    fillSimulatedNvjpeg(lib, *machine);
    return true;
  }

  VulkanEntry vulkanEntry(VulkanEntry loader_entry) override {
    // The CPU renderer stays loaded once an instance has loaded it: unloaded and loaded again by
    // every instance it would leave its load-time allocations unnamed for the leak checker.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    return simVulkanEntry(loader_entry);
  }
};

}  // namespace

void installSimulatedMachine() {
  static SimulatedMachine machine;
  installCardStandIn(&machine);
}

}  // namespace xk
