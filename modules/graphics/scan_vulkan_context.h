// The Vulkan instance, device and queue on which the graphics determinism scan renders: the device
// of the card under test (matched as the ray-query check matches, modules/graphics/
// vulkan_device_match.h; never a CPU-type device) with one queue family that does graphics and
// compute, the optional features the scan can use, and the entry points it calls. Opening never
// throws: a failure leaves the context not ready with a one-line reason.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>

#include "hal/runtime/pci_bus_id.h"
#include "hal/runtime/vulkan_loader.h"

namespace xk {

#define XK_SCAN_DEVICE_FNS(X)                                                                                   \
  X(DestroyDevice) X(GetDeviceQueue) X(DeviceWaitIdle) X(CreateCommandPool) X(DestroyCommandPool)                 \
  X(AllocateCommandBuffers) X(BeginCommandBuffer) X(EndCommandBuffer) X(ResetCommandBuffer) X(QueueSubmit)        \
  X(QueueWaitIdle) X(CreateBuffer) X(DestroyBuffer) X(GetBufferMemoryRequirements) X(AllocateMemory) X(FreeMemory) \
  X(BindBufferMemory) X(MapMemory) X(UnmapMemory) X(CreateImage) X(DestroyImage) X(GetImageMemoryRequirements)   \
  X(BindImageMemory) X(CreateImageView) X(DestroyImageView) X(CreateSampler) X(DestroySampler) X(CreateRenderPass) \
  X(DestroyRenderPass) X(CreateFramebuffer) X(DestroyFramebuffer) X(CreateShaderModule) X(DestroyShaderModule)    \
  X(CreateDescriptorSetLayout) X(DestroyDescriptorSetLayout) X(CreateDescriptorPool) X(DestroyDescriptorPool)     \
  X(AllocateDescriptorSets) X(UpdateDescriptorSets) X(CreatePipelineLayout) X(DestroyPipelineLayout)              \
  X(CreateGraphicsPipelines) X(CreateComputePipelines) X(DestroyPipeline) X(CmdBeginRenderPass)                    \
  X(CmdEndRenderPass) X(CmdBindPipeline) X(CmdBindDescriptorSets) X(CmdBindVertexBuffers) X(CmdBindIndexBuffer)   \
  X(CmdSetViewport) X(CmdSetScissor) X(CmdPushConstants) X(CmdDrawIndexed) X(CmdDispatch) X(CmdPipelineBarrier)  \
  X(CmdCopyImageToBuffer) X(CmdCopyBufferToImage) X(CmdCopyBuffer) X(CmdFillBuffer) X(CreateFence)               \
  X(DestroyFence) X(ResetFences) X(WaitForFences)

struct GfxVulkanContext {
  const VulkanLoader* loader = nullptr;  // the process's; never freed here
  PFN_vkGetInstanceProcAddr GetInstanceProcAddr = nullptr;
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures GetPhysicalDeviceFeatures = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties GetPhysicalDeviceFormatProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 GetPhysicalDeviceProperties2 = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
#define XK_SCAN_FIELD(name) PFN_vk##name name = nullptr;
  XK_SCAN_DEVICE_FNS(XK_SCAN_FIELD)
#undef XK_SCAN_FIELD

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkPhysicalDeviceProperties properties{};
  bool anisotropy = false;    // samplerAnisotropy enabled
  bool bc = false;            // textureCompressionBC enabled
  bool presentable = false;   // instance has the surface extensions and the device the swapchain one
  std::string error = "not initialized";
  bool ready = false;
};

// XK_GFX_VERIFY_WINDOW asks for the scan's live window: set, not empty and not "0".
bool gfxVerifyWindowAsked();

// An instance-level entry point of the context's instance (null when absent).
template <typename F>
F gfxInstanceFn(const GfxVulkanContext& c, const char* name) {
  return reinterpret_cast<F>(c.GetInstanceProcAddr(c.instance, name));
}

// Opens the context for the card of PCI vendor `vendor_id` (0: any) at `bus` on `loader` (null: the
// loader is absent). With XK_GFX_VERIFY_WINDOW set (not empty, not "0") the instance asks for the
// X11 surface extensions and the device for the swapchain, each falling back silently to none.
std::unique_ptr<GfxVulkanContext> openGfxVulkan(uint32_t vendor_id, const PciBusId& bus,
                                                const VulkanLoader* loader = vulkanLoader());
bool gfxVulkanReady(const GfxVulkanContext* context);
const std::string& gfxVulkanError(const GfxVulkanContext& context);
// Waits for the device, destroys it and the instance; accepts null and a half-opened context.
void closeGfxVulkan(std::unique_ptr<GfxVulkanContext> context);

}  // namespace xk
