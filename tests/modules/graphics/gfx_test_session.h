// Opens a graphics-burn session (instance, chosen device, device) the way the burn does, for tests.
#pragma once

#include <memory>
#include <string>

#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/gfx_vulkan.h"

namespace xk::test {

// A session on the first device of `vendor_id` (at `pci_bus_id` when one is given); `device` false
// stops after the choice (then `picked` says whether one was found).
struct GfxTestSession {
  std::unique_ptr<VulkanLoader> loader;
  GfxSession session;
  bool picked = false;
  bool open = false;

  explicit GfxTestSession(uint32_t vendor_id = 0, bool device = true, bool swapchain = false,
                          const std::string& pci_bus_id = "") {
    std::string reason;
    loader = openVulkanLoader("libvulkan.so.1", reason);
    if (!loadGfxGlobalFns(session.fns, loader.get())) return;
    session.instance = createGfxInstance(session.fns, {});
    if (session.instance == VK_NULL_HANDLE || !loadGfxInstanceFns(session.fns, session.instance, false)) return;
    picked = pickGfxDevice(session.fns, session.instance, VK_NULL_HANDLE, vendor_id, pci_bus_id, session.physical, session.family);
    if (!picked || !device) return;
    GfxDeviceRequest request;
    request.anisotropy = 16;
    request.swapchain = swapchain;
    bool sm = false;
    open = createGfxDevice(session, request, sm);
  }
  // The position of the chosen device in the instance's list.
  int pickedIndex() const {
    uint32_t n = 0;
    session.fns.vkEnumeratePhysicalDevices(session.instance, &n, nullptr);
    std::vector<VkPhysicalDevice> all(n);
    session.fns.vkEnumeratePhysicalDevices(session.instance, &n, all.data());
    for (uint32_t i = 0; i < n; ++i) {
      if (all[i] == session.physical) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace xk::test
