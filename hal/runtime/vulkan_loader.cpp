#include "hal/runtime/vulkan_loader.h"

#include <dlfcn.h>

#include "hal/runtime/collective_library.h"
#include "hal/runtime/card_stand_in.h"

namespace xk {
namespace {

struct CachedLoader {
  std::unique_ptr<VulkanLoader> loader;
  std::string error;
};

const CachedLoader& cachedLoader() {
  static const CachedLoader cached = [] {
    CachedLoader c;
    c.loader = openVulkanLoader("libvulkan.so.1", c.error);
    return c;
  }();
  return cached;
}

}  // namespace

std::unique_ptr<VulkanLoader> openVulkanLoader(const std::string& soname, std::string& reason) {
  reason.clear();
  void* module = loadLibraryWithReason(soname, reason);
  if (!module) return nullptr;
  auto loader = std::make_unique<VulkanLoader>();
  loader->module = module;
  loader->getInstanceProcAddr = reinterpret_cast<void* (*)(void*, const char*)>(dlsym(module, "vkGetInstanceProcAddr"));
  if (!loader->getInstanceProcAddr) {
    reason = soname + ": no vkGetInstanceProcAddr";
    return nullptr;
  }
  if (CardStandIn* stand_in = activeCardStandIn()) {
    loader->getInstanceProcAddr = stand_in->vulkanEntry(loader->getInstanceProcAddr);
    loader->simulated = true;
  }
  return loader;
}

const VulkanLoader* vulkanLoader() { return cachedLoader().loader.get(); }

std::string vulkanLoaderError() { return cachedLoader().error; }

}  // namespace xk
