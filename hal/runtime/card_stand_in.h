// What stands in for the cards when the program runs without them: chosen once, at the program's
// start (the simulated machine installs itself there: installSimulatedMachine in
// hal/sim/sim_stand_in.h). The GPU runtime layer asks it, and only it, whether a call goes to the
// vendors' runtimes and libraries or to the stand-in; with none installed, every call goes to the
// vendors'.
#pragma once

#include <memory>
#include <string>

#include "core/vendor.h"

namespace xk {

class GpuRuntime;
struct CollectiveLibrary;
struct NvjpegLibrary;

class CardStandIn {
 public:
  using VulkanEntry = void* (*)(void* instance, const char* name);

  virtual ~CardStandIn() = default;
  // Whether the stand-in takes the calls now (the simulated machine: while XK_SIM_GPUS is set).
  virtual bool active() = 0;
  // The runtime of the vendor's cards; when they cannot be had, one that answers every call with why.
  virtual GpuRuntime& runtime(Vendor vendor) = 0;
  // The collective library of the cards; null, with `reason`, when there is none.
  virtual std::unique_ptr<CollectiveLibrary> collectiveLibrary(std::string& reason) = 0;
  // Fills `lib` with the JPEG codec library of the cards; false when they have none.
  virtual bool fillNvjpeg(NvjpegLibrary& lib) = 0;
  // The vkGetInstanceProcAddr of the cards, over `loader_entry`, the Vulkan loader's own.
  virtual VulkanEntry vulkanEntry(VulkanEntry loader_entry) = 0;
};

// Installs the stand-in (not owned; it lives for the process); nullptr removes it.
void installCardStandIn(CardStandIn* stand_in);
// The installed stand-in while it is active; null otherwise.
CardStandIn* activeCardStandIn();

}  // namespace xk
