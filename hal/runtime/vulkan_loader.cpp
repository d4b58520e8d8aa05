#include "hal/runtime/vulkan_loader.h"

#include <dlfcn.h>

#include "hal/runtime/collective_library.h"
#include "hal/sim/sim_runtime.h"
#include "hal/sim/sim_vulkan.h"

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
  if (simGpusRequested()) {
    // The CPU renderer stays loaded once an instance has loaded it: unloaded and loaded again by
    // every instance it would leave its load-time allocations unnamed for the leak checker.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    loader->getInstanceProcAddr = simVulkanEntry(loader->getInstanceProcAddr);
    loader->simulated = true;
  }
  return loader;
}

const VulkanLoader* vulkanLoader() { return cachedLoader().loader.get(); }

std::string vulkanLoaderError() { return cachedLoader().error; }

}  // namespace xk
