#include "modules/graphics/gfx_vulkan.h"

#include <cstring>

#include "hal/runtime/pci_bus_id.h"
#include "modules/graphics/vulkan_device_match.h"

namespace xk {

void clearGfxVulkanFns(GfxVulkanFns& fns) { fns = GfxVulkanFns{}; }

bool loadGfxGlobalFns(GfxVulkanFns& fns, const VulkanLoader* loader) {
  if (!loader || !loader->getInstanceProcAddr) return false;
  fns.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->getInstanceProcAddr);
  fns.vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(fns.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  return fns.vkCreateInstance != nullptr;
}

bool loadGfxInstanceFns(GfxVulkanFns& fns, VkInstance instance, bool surface) {
  bool ok = true;
#define XK_GFX_LOAD(name, required)                                                      \
  fns.name = reinterpret_cast<PFN_##name>(fns.vkGetInstanceProcAddr(instance, #name)); \
  if (required && !fns.name) ok = false;
  XK_GFX_INSTANCE_FNS(XK_GFX_LOAD)
  if (surface) {
    XK_GFX_SURFACE_FNS(XK_GFX_LOAD)
    fns.vkCreateXlibSurfaceKHR =
        reinterpret_cast<GfxCreateXlibSurface>(fns.vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
    if (!fns.vkCreateXlibSurfaceKHR) ok = false;
  }
#undef XK_GFX_LOAD
  return ok;
}

bool loadGfxDeviceFns(GfxVulkanFns& fns, VkDevice device, bool swapchain) {
  bool ok = true;
#define XK_GFX_LOAD(name, required)                                                    \
  fns.name = reinterpret_cast<PFN_##name>(fns.vkGetDeviceProcAddr(device, #name)); \
  if (required && !fns.name) ok = false;
  XK_GFX_DEVICE_FNS(XK_GFX_LOAD)
  if (swapchain) {
    XK_GFX_SWAPCHAIN_FNS(XK_GFX_LOAD)
  }
#undef XK_GFX_LOAD
  return ok;
}

VkInstance createGfxInstance(const GfxVulkanFns& fns, const std::vector<const char*>& extensions) {
  auto app = vkInfo<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "vigorant";
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
  auto info = vkInfo<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (!fns.vkCreateInstance || fns.vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return VK_NULL_HANDLE;
  return instance;
}

bool pickGfxDevice(const GfxVulkanFns& fns, VkInstance instance, VkSurfaceKHR surface, uint32_t vendor_id,
                   const std::string& pci_bus_id, VkPhysicalDevice& physical, uint32_t& family) {
  // An address that does not parse names no device.
  const PciBusId bus = pci_bus_id.empty() ? PciBusId{} : parsePciBusId(pci_bus_id);
  if (!pci_bus_id.empty() && !bus.ok) return false;
  uint32_t n = 0;
  if (fns.vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return false;
  std::vector<VkPhysicalDevice> all(n);
  if (fns.vkEnumeratePhysicalDevices(instance, &n, all.data()) < 0) return false;
  all.resize(n);
  // The candidates: the vendor's devices that are not CPU devices, at the card's address when one
  // is given.
  std::vector<VkPhysicalDevice> devices;
  std::vector<VulkanDeviceId> ids;
  for (VkPhysicalDevice pd : all) {
    VkPhysicalDeviceProperties props{};
    fns.vkGetPhysicalDeviceProperties(pd, &props);
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    if (vendor_id != 0 && props.vendorID != vendor_id) continue;
    devices.push_back(pd);
    VulkanDeviceId id;
    id.vendor_id = props.vendorID;
    if (bus.ok)
      id.address = vulkanPciBusInfo(pd, props.apiVersion, fns.vkEnumerateDeviceExtensionProperties,
                                    fns.vkGetPhysicalDeviceProperties2);
    ids.push_back(id);
  }
  for (size_t index : matchVulkanDevices(ids, vendor_id, bus)) {
    VkPhysicalDevice pd = devices[index];
    uint32_t qn = 0;
    fns.vkGetPhysicalDeviceQueueFamilyProperties(pd, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> queues(qn);
    fns.vkGetPhysicalDeviceQueueFamilyProperties(pd, &qn, queues.data());
    for (uint32_t q = 0; q < qn; ++q) {
      if (!(queues[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      if (surface != VK_NULL_HANDLE) {
        VkBool32 present = VK_FALSE;
        if (fns.vkGetPhysicalDeviceSurfaceSupportKHR(pd, q, surface, &present) != VK_SUCCESS || !present) continue;
      }
      physical = pd;
      family = q;
      return true;
    }
  }
  return false;
}

int32_t findMemoryType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits, VkMemoryPropertyFlags wanted) {
  for (uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
    if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

bool gfxDeviceHasExtension(const GfxVulkanFns& fns, VkPhysicalDevice physical, const char* name) {
  if (!fns.vkEnumerateDeviceExtensionProperties) return false;
  uint32_t n = 0;
  if (fns.vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> all(n);
  if (fns.vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, all.data()) < 0) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(all[i].extensionName, name) == 0) return true;
  }
  return false;
}

bool createGfxDevice(GfxSession& s, const GfxDeviceRequest& request, bool& sm_builtins_enabled) {
  sm_builtins_enabled = false;
  VkPhysicalDeviceFeatures features{};
  features.samplerAnisotropy = request.anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
  auto query12 = vkInfo<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto query_sm = vkInfo<VkPhysicalDeviceShaderSMBuiltinsFeaturesNV>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SM_BUILTINS_FEATURES_NV);
  if (s.fns.vkGetPhysicalDeviceFeatures2 && request.features12) {
    auto f2 = vkInfo<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    f2.pNext = &query12;
    const bool ask_sm = request.sm_builtins && gfxDeviceHasExtension(s.fns, s.physical, "VK_NV_shader_sm_builtins");
    query12.pNext = ask_sm ? &query_sm : nullptr;
    s.fns.vkGetPhysicalDeviceFeatures2(s.physical, &f2);
  }
  auto enable12 = vkInfo<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  enable12.shaderFloat16 = query12.shaderFloat16;
  auto enable_sm = vkInfo<VkPhysicalDeviceShaderSMBuiltinsFeaturesNV>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SM_BUILTINS_FEATURES_NV);
  std::vector<const char*> extensions;
  if (request.sm_builtins && query_sm.shaderSMBuiltins) {
    enable_sm.shaderSMBuiltins = VK_TRUE;
    enable12.pNext = &enable_sm;
    extensions.push_back("VK_NV_shader_sm_builtins");
    sm_builtins_enabled = true;
  }
  if (request.swapchain) extensions.push_back("VK_KHR_swapchain");
  std::vector<float> priorities(request.queue_count, 1.0f);
  auto qi = vkInfo<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qi.queueFamilyIndex = s.family;
  qi.queueCount = request.queue_count;
  qi.pQueuePriorities = priorities.data();
  auto di = vkInfo<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  di.pNext = request.features12 ? &enable12 : nullptr;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  di.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  di.pEnabledFeatures = &features;
  if (s.fns.vkCreateDevice(s.physical, &di, nullptr, &s.device) != VK_SUCCESS) {
    s.device = VK_NULL_HANDLE;
    return false;
  }
  if (!loadGfxDeviceFns(s.fns, s.device, request.swapchain)) return false;
  s.fns.vkGetDeviceQueue(s.device, s.family, 0, &s.queue);
  s.fns.vkGetPhysicalDeviceMemoryProperties(s.physical, &s.memory);
  return true;
}

#define XK_GFX_KEEP(Type, destroy)                                       \
  void GfxObjects::keep(Type h) {                                        \
    if (h == VK_NULL_HANDLE) return;                                     \
    push([this, h] { m_fns.destroy(m_device, h, nullptr); });            \
  }
XK_GFX_KEEP(VkImage, vkDestroyImage)
XK_GFX_KEEP(VkImageView, vkDestroyImageView)
XK_GFX_KEEP(VkDeviceMemory, vkFreeMemory)
XK_GFX_KEEP(VkBuffer, vkDestroyBuffer)
XK_GFX_KEEP(VkSampler, vkDestroySampler)
XK_GFX_KEEP(VkDescriptorSetLayout, vkDestroyDescriptorSetLayout)
XK_GFX_KEEP(VkDescriptorPool, vkDestroyDescriptorPool)
XK_GFX_KEEP(VkRenderPass, vkDestroyRenderPass)
XK_GFX_KEEP(VkFramebuffer, vkDestroyFramebuffer)
XK_GFX_KEEP(VkPipelineLayout, vkDestroyPipelineLayout)
XK_GFX_KEEP(VkPipeline, vkDestroyPipeline)
XK_GFX_KEEP(VkShaderModule, vkDestroyShaderModule)
XK_GFX_KEEP(VkCommandPool, vkDestroyCommandPool)
XK_GFX_KEEP(VkFence, vkDestroyFence)
XK_GFX_KEEP(VkSemaphore, vkDestroySemaphore)
XK_GFX_KEEP(VkQueryPool, vkDestroyQueryPool)
XK_GFX_KEEP(VkSwapchainKHR, vkDestroySwapchainKHR)
#undef XK_GFX_KEEP

void GfxObjects::releaseAll() {
  // Nothing is released while the device may still use it.
  if (!m_release.empty() && m_fns.vkDeviceWaitIdle) m_fns.vkDeviceWaitIdle(m_device);
  while (!m_release.empty()) {
    auto release = std::move(m_release.back());
    m_release.pop_back();
    release();
  }
}

void GfxSession::waitIdle() const {
  if (device != VK_NULL_HANDLE && fns.vkDeviceWaitIdle) fns.vkDeviceWaitIdle(device);
}

GfxSession::~GfxSession() {
  if (device != VK_NULL_HANDLE && fns.vkDestroyDevice) {
    waitIdle();
    fns.vkDestroyDevice(device, nullptr);
  }
  if (surface != VK_NULL_HANDLE && fns.vkDestroySurfaceKHR) fns.vkDestroySurfaceKHR(instance, surface, nullptr);
  if (instance != VK_NULL_HANDLE && fns.vkDestroyInstance) fns.vkDestroyInstance(instance, nullptr);
}

}  // namespace xk
