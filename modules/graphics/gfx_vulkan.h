// The graphics burn's Vulkan entry points, resolved from the one loader (hal/runtime/vulkan_loader.h)
// into a table; the owners that release what a run creates; and the choice of device.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal/runtime/vulkan_loader.h"

namespace xk {

// A Vulkan record of that structure type, every other member zero.
template <typename T>
T vkInfo(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

struct GfxSession;

// Instance level; the second column says whether a path may go on without the entry.
#define XK_GFX_INSTANCE_FNS(X)                  \
  X(vkDestroyInstance, true)                    \
  X(vkEnumeratePhysicalDevices, true)           \
  X(vkGetPhysicalDeviceQueueFamilyProperties, true) \
  X(vkGetPhysicalDeviceMemoryProperties, true)  \
  X(vkGetPhysicalDeviceFeatures, true)          \
  X(vkGetPhysicalDeviceFeatures2, false)        \
  X(vkGetPhysicalDeviceProperties, true)        \
  X(vkGetPhysicalDeviceProperties2, false)      \
  X(vkGetPhysicalDeviceFormatProperties, true)  \
  X(vkCreateDevice, true)                       \
  X(vkGetDeviceProcAddr, true)                  \
  X(vkEnumerateDeviceExtensionProperties, false)

#define XK_GFX_SURFACE_FNS(X)                       \
  X(vkGetPhysicalDeviceSurfaceSupportKHR, true)     \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR, true) \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR, true)     \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR, true) \
  X(vkDestroySurfaceKHR, true)

#define XK_GFX_DEVICE_FNS(X)                  \
  X(vkDestroyDevice, true)                    \
  X(vkDeviceWaitIdle, false)                  \
  X(vkGetDeviceQueue, true)                   \
  X(vkCreateImage, true)                      \
  X(vkDestroyImage, true)                     \
  X(vkGetImageMemoryRequirements, true)       \
  X(vkAllocateMemory, true)                   \
  X(vkFreeMemory, true)                       \
  X(vkBindImageMemory, true)                  \
  X(vkCreateImageView, true)                  \
  X(vkDestroyImageView, true)                 \
  X(vkCreateRenderPass, true)                 \
  X(vkDestroyRenderPass, true)                \
  X(vkCreateFramebuffer, true)                \
  X(vkDestroyFramebuffer, true)               \
  X(vkCreateShaderModule, true)               \
  X(vkDestroyShaderModule, true)              \
  X(vkCreatePipelineLayout, true)             \
  X(vkDestroyPipelineLayout, true)            \
  X(vkCreateGraphicsPipelines, true)          \
  X(vkCreateComputePipelines, false)          \
  X(vkDestroyPipeline, true)                  \
  X(vkCmdDispatch, false)                     \
  X(vkCreateCommandPool, true)                \
  X(vkDestroyCommandPool, true)               \
  X(vkAllocateCommandBuffers, true)           \
  X(vkBeginCommandBuffer, true)               \
  X(vkEndCommandBuffer, true)                 \
  X(vkCmdBeginRenderPass, true)               \
  X(vkCmdBindPipeline, true)                  \
  X(vkCmdBindDescriptorSets, true)            \
  X(vkCmdPushConstants, true)                 \
  X(vkCmdDraw, true)                          \
  X(vkCmdEndRenderPass, true)                 \
  X(vkCmdCopyBufferToImage, true)             \
  X(vkCmdCopyImageToBuffer, true)             \
  X(vkCmdCopyBuffer, true)                    \
  X(vkCmdBindVertexBuffers, true)             \
  X(vkCmdBlitImage, true)                     \
  X(vkCmdPipelineBarrier, true)               \
  X(vkCreateFence, true)                      \
  X(vkDestroyFence, true)                     \
  X(vkResetFences, true)                      \
  X(vkWaitForFences, true)                    \
  X(vkQueueSubmit, true)                      \
  X(vkCreateBuffer, true)                     \
  X(vkGetBufferMemoryRequirements, true)      \
  X(vkBindBufferMemory, true)                 \
  X(vkDestroyBuffer, true)                    \
  X(vkMapMemory, true)                        \
  X(vkUnmapMemory, true)                      \
  X(vkCreateSampler, true)                    \
  X(vkDestroySampler, true)                   \
  X(vkCreateDescriptorSetLayout, true)        \
  X(vkDestroyDescriptorSetLayout, true)       \
  X(vkCreateDescriptorPool, true)             \
  X(vkDestroyDescriptorPool, true)            \
  X(vkAllocateDescriptorSets, true)           \
  X(vkUpdateDescriptorSets, true)             \
  X(vkCreateQueryPool, false)                 \
  X(vkDestroyQueryPool, false)                \
  X(vkCmdResetQueryPool, false)               \
  X(vkCmdWriteTimestamp, false)               \
  X(vkGetQueryPoolResults, false)

#define XK_GFX_SWAPCHAIN_FNS(X)        \
  X(vkCreateSwapchainKHR, true)        \
  X(vkDestroySwapchainKHR, true)       \
  X(vkGetSwapchainImagesKHR, true)     \
  X(vkAcquireNextImageKHR, true)       \
  X(vkQueuePresentKHR, true)           \
  X(vkCreateSemaphore, true)           \
  X(vkDestroySemaphore, true)

// The Xlib surface's create record, as VK_KHR_xlib_surface defines it (declared here so that no
// Xlib header reaches the burn's sources).
struct GfxXlibSurfaceInfo {
  VkStructureType sType = static_cast<VkStructureType>(1000004000);  // VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR
  const void* pNext = nullptr;
  VkFlags flags = 0;
  void* display = nullptr;  // Display*
  unsigned long window = 0; // Window
};
using GfxCreateXlibSurface = VkResult(VKAPI_PTR*)(VkInstance, const GfxXlibSurfaceInfo*, const VkAllocationCallbacks*,
                                                  VkSurfaceKHR*);

struct GfxVulkanFns {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
#define XK_GFX_FN_FIELD(name, required) PFN_##name name = nullptr;
  XK_GFX_INSTANCE_FNS(XK_GFX_FN_FIELD)
  XK_GFX_SURFACE_FNS(XK_GFX_FN_FIELD)
  XK_GFX_DEVICE_FNS(XK_GFX_FN_FIELD)
  XK_GFX_SWAPCHAIN_FNS(XK_GFX_FN_FIELD)
#undef XK_GFX_FN_FIELD
  GfxCreateXlibSurface vkCreateXlibSurfaceKHR = nullptr;
};

void clearGfxVulkanFns(GfxVulkanFns& fns);
// vkGetInstanceProcAddr and vkCreateInstance from the loader; false when either is missing.
bool loadGfxGlobalFns(GfxVulkanFns& fns, const VulkanLoader* loader);
// Instance level, with the surface ones (and the Xlib surface's creator) when `surface`. False
// when an entry the path needs is missing.
bool loadGfxInstanceFns(GfxVulkanFns& fns, VkInstance instance, bool surface);
bool loadGfxDeviceFns(GfxVulkanFns& fns, VkDevice device, bool swapchain);

// An instance of application "vigorant", API 1.2, with these extensions (null on failure).
VkInstance createGfxInstance(const GfxVulkanFns& fns, const std::vector<const char*>& extensions);

// The first device (in enumeration order) that is not a CPU device, matches `vendor_id` (0 = any),
// sits at `pci_bus_id` when one is given (matchVulkanDevices: when no device of the vendor reports
// its address, any of the vendor's), and has a graphics queue family (that can present to
// `surface`, when one is given). An address no such device has picks nothing.
bool pickGfxDevice(const GfxVulkanFns& fns, VkInstance instance, VkSurfaceKHR surface, uint32_t vendor_id,
                   const std::string& pci_bus_id, VkPhysicalDevice& physical, uint32_t& family);

// The first memory type allowed by `type_bits` that has every flag of `wanted`; -1 when none.
int32_t findMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits, VkMemoryPropertyFlags wanted);

struct GfxDeviceRequest {
  float anisotropy = 1;        // sampler anisotropy is enabled when above 1
  uint32_t queue_count = 1;    // of the chosen family
  bool features12 = true;      // a Vulkan 1.2 feature record with shaderFloat16 as the device has it
  bool sm_builtins = false;    // the NVIDIA SM built-ins, when the device offers them
  bool swapchain = false;      // VK_KHR_swapchain and its entry points
};

// Whether the physical device lists the device extension.
bool gfxDeviceHasExtension(const GfxVulkanFns& fns, VkPhysicalDevice physical, const char* name);

// Creates the session's device on its chosen physical device and family, resolves the device entry
// points and takes queue 0. `sm_builtins_enabled` says whether the SM built-ins were switched on.
bool createGfxDevice(GfxSession& s, const GfxDeviceRequest& request, bool& sm_builtins_enabled);

// Releases, in reverse order of keeping, the objects a run created on its device, once the device
// is idle. The device must outlive it.
class GfxObjects {
 public:
  GfxObjects(const GfxVulkanFns& fns, VkDevice device) : m_fns(fns), m_device(device) {}
  ~GfxObjects() { releaseAll(); }
  GfxObjects(const GfxObjects&) = delete;
  GfxObjects& operator=(const GfxObjects&) = delete;

  void keep(VkImage h);
  void keep(VkImageView h);
  void keep(VkDeviceMemory h);
  void keep(VkBuffer h);
  void keep(VkSampler h);
  void keep(VkDescriptorSetLayout h);
  void keep(VkDescriptorPool h);
  void keep(VkRenderPass h);
  void keep(VkFramebuffer h);
  void keep(VkPipelineLayout h);
  void keep(VkPipeline h);
  void keep(VkShaderModule h);
  void keep(VkCommandPool h);
  void keep(VkFence h);
  void keep(VkSemaphore h);
  void keep(VkQueryPool h);
  void keep(VkSwapchainKHR h);
  void releaseAll();
  const GfxVulkanFns& fns() const { return m_fns; }
  VkDevice device() const { return m_device; }

 private:
  void push(std::function<void()> release) { m_release.push_back(std::move(release)); }
  const GfxVulkanFns& m_fns;
  VkDevice m_device;
  std::vector<std::function<void()>> m_release;
};

// A run's instance, surface and device, destroyed in reverse order (the device after waiting for
// it to go idle). Declare the run's `GfxObjects` after it, so they go first.
struct GfxSession {
  GfxVulkanFns fns;
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};

  GfxSession() { clearGfxVulkanFns(fns); }
  ~GfxSession();
  GfxSession(const GfxSession&) = delete;
  GfxSession& operator=(const GfxSession&) = delete;
  void waitIdle() const;
};

}  // namespace xk
