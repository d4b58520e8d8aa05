// The Vulkan loader, opened by its soname the first time a check needs it and kept for the life of
// the process. The program never links it: every entry point is resolved through the loader's
// vkGetInstanceProcAddr. When a stand-in takes the cards' calls (card_stand_in.h), that entry
// point is the stand-in's: the simulated machine's (hal/sim/sim_vulkan.h), which lists one Vulkan
// device per card, rendered by Mesa's CPU renderer underneath the card's identity.
#pragma once

#include <memory>
#include <string>

namespace xk {

struct VulkanLoader {
  void* module = nullptr;  // the loaded libvulkan.so.1
  // vkGetInstanceProcAddr (as a plain function pointer, so no Vulkan header is needed here).
  void* (*getInstanceProcAddr)(void* instance, const char* name) = nullptr;
  bool simulated = false;  // the entry point is the cards' stand-in's
};

// The process's loader, opened once; null when libvulkan.so.1 is absent or lacks
// vkGetInstanceProcAddr (then `vulkanLoaderError` says why). Never freed.
const VulkanLoader* vulkanLoader();
std::string vulkanLoaderError();

// Opens a loader again, uncached (for tests): `soname` instead of libvulkan.so.1, over the active
// stand-in's entry as the process's. Null with the reason when it does not load. The library stays
// loaded after the record goes.
std::unique_ptr<VulkanLoader> openVulkanLoader(const std::string& soname, std::string& reason);

}  // namespace xk
