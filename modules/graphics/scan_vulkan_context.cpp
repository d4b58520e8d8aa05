/*
 * Brings up a Vulkan instance, picks a physical device, creates a logical device with one queue,
 * and tears it all down again. Each stage of open() stores handles and function pointers in the
 * shared context that the next stage calls through, so the order is fixed: loader, instance,
 * instance functions, device choice, device, device functions, queue. The first failing stage
 * records its reason and stops, leaving what was already created in the context. `ready` is set as
 * the very last step, and closeGfxVulkan works from whichever handles are set.
 */
#include "modules/graphics/scan_vulkan_context.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/check_environment.h"
#include "modules/graphics/vulkan_device_match.h"

namespace xk {

namespace {

// Returns false so that a caller can record the reason and leave in one statement.
bool fail(GfxVulkanContext& c, const char* text) {
  c.error = text;
  return false;
}

bool createInstance(GfxVulkanContext& c, bool& surfaces) {
  // Looked up with a null instance, since this function has to be available before any instance
  // exists.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(c.GetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!create) return fail(c, "vkCreateInstance unavailable");
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "quenvale";
  app.apiVersion = VK_API_VERSION_1_2;
  static const char* const kSurface[] = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  surfaces = gfxVerifyWindowAsked();
  if (surfaces) {
    ici.enabledExtensionCount = 2;
    ici.ppEnabledExtensionNames = kSurface;
    // Any failure here, not just a missing extension, leads to a second attempt without
    // extensions. `surfaces` then goes back as false, so createDevice won't ask for a swapchain.
    if (create(&ici, nullptr, &c.instance) == VK_SUCCESS) return true;
    surfaces = false;
    ici.enabledExtensionCount = 0;
    ici.ppEnabledExtensionNames = nullptr;
  }
  if (create(&ici, nullptr, &c.instance) != VK_SUCCESS) {
    c.instance = VK_NULL_HANDLE;
    return fail(c, "vkCreateInstance failed");
  }
  return true;
}

// Writes the physical device, family and properties together, and only on success, so the three
// describe the same card.
bool chooseDevice(GfxVulkanContext& c, uint32_t vendor_id, const PciBusId& bus) {
  uint32_t n = 0;
  std::vector<VkPhysicalDevice> devices;
  if (c.EnumeratePhysicalDevices(c.instance, &n, nullptr) == VK_SUCCESS && n > 0) {
    devices.resize(n);
    // Negative results are errors. VK_INCOMPLETE is positive and accepted: n then holds the number
    // of handles written, and the resize below trims the list to it.
    if (c.EnumeratePhysicalDevices(c.instance, &n, devices.data()) < 0) n = 0;
    devices.resize(n);
  }
  // `ids` and `props` run parallel to `devices`, so an index returned by the matcher selects from
  // all three.
  std::vector<VulkanDeviceId> ids(devices.size());
  std::vector<VkPhysicalDeviceProperties> props(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    if (c.GetPhysicalDeviceProperties) c.GetPhysicalDeviceProperties(devices[i], &props[i]);
    ids[i].vendor_id = props[i].vendorID;
    // Without a usable bus id there is no address to compare, so the extra query is skipped.
    if (bus.ok) {
      ids[i].address = vulkanPciBusInfo(devices[i], props[i].apiVersion, c.EnumerateDeviceExtensionProperties,
                                        c.GetPhysicalDeviceProperties2);
    }
  }
  for (size_t index : matchVulkanDevices(ids, vendor_id, bus)) {
    if (props[index].deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU || !c.GetPhysicalDeviceQueueFamilyProperties) continue;
    uint32_t families = 0;
    c.GetPhysicalDeviceQueueFamilyProperties(devices[index], &families, nullptr);
    std::vector<VkQueueFamilyProperties> list(families);
    c.GetPhysicalDeviceQueueFamilyProperties(devices[index], &families, list.data());
    constexpr VkQueueFlags kBoth = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t f = 0; f < families; ++f) {
      // Both bits must be in the same family, because a single queue does all the work. The first
      // such family wins; a device without one is passed over for the next match.
      if ((list[f].queueFlags & kBoth) != kBoth) continue;
      c.physical = devices[index];
      c.family = f;
      c.properties = props[index];
      return true;
    }
  }
  return fail(c, vendor_id != 0 || bus.ok ? "no Vulkan graphics device for the GPU under test" : "no Vulkan graphics device");
}

bool createDevice(GfxVulkanContext& c, bool surfaces) {
  if (c.GetPhysicalDeviceMemoryProperties) c.GetPhysicalDeviceMemoryProperties(c.physical, &c.memory);
  // Stays all false if the query function is missing, so both optional features are then left off.
  VkPhysicalDeviceFeatures supported{};
  if (c.GetPhysicalDeviceFeatures) c.GetPhysicalDeviceFeatures(c.physical, &supported);
  VkPhysicalDeviceFeatures enabled{};
  c.anisotropy = supported.samplerAnisotropy == VK_TRUE;
  c.bc = supported.textureCompressionBC == VK_TRUE;
  // Copies what the device reports instead of requesting the features outright: vkCreateDevice
  // fails when asked for an unsupported one.
  enabled.samplerAnisotropy = supported.samplerAnisotropy;
  enabled.textureCompressionBC = supported.textureCompressionBC;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = c.family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  static const char* const kSwapchain[] = {"VK_KHR_swapchain"};
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.pEnabledFeatures = &enabled;
  // The swapchain extension depends on the instance's surface extension, hence the test of
  // `surfaces`. If this attempt fails, the device is created without it and `presentable` stays
  // false.
  if (surfaces && gfxVerifyWindowAsked()) {
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = kSwapchain;
    if (c.CreateDevice(c.physical, &dci, nullptr, &c.device) == VK_SUCCESS) {
      c.presentable = true;
      return true;
    }
    dci.enabledExtensionCount = 0;
    dci.ppEnabledExtensionNames = nullptr;
  }
  if (c.CreateDevice(c.physical, &dci, nullptr, &c.device) != VK_SUCCESS) {
    // closeGfxVulkan takes a non-null handle as a live device, so the null value is restored after
    // a failure.
    c.device = VK_NULL_HANDLE;
    return fail(c, "vkCreateDevice failed");
  }
  return true;
}

bool open(GfxVulkanContext& c, uint32_t vendor_id, const PciBusId& bus) {
  if (!c.loader || !c.loader->module) return fail(c, "Vulkan loader not present (no GPU Vulkan driver on this machine)");
  c.GetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(c.loader->getInstanceProcAddr);
  if (!c.GetInstanceProcAddr) return fail(c, "vkGetInstanceProcAddr missing from the Vulkan loader");
  bool surfaces = false;
  if (!createInstance(c, surfaces)) return false;
  c.DestroyInstance = gfxInstanceFn<PFN_vkDestroyInstance>(c, "vkDestroyInstance");
  c.EnumeratePhysicalDevices = gfxInstanceFn<PFN_vkEnumeratePhysicalDevices>(c, "vkEnumeratePhysicalDevices");
  c.GetPhysicalDeviceProperties = gfxInstanceFn<PFN_vkGetPhysicalDeviceProperties>(c, "vkGetPhysicalDeviceProperties");
  c.GetPhysicalDeviceFeatures = gfxInstanceFn<PFN_vkGetPhysicalDeviceFeatures>(c, "vkGetPhysicalDeviceFeatures");
  c.GetPhysicalDeviceFormatProperties =
      gfxInstanceFn<PFN_vkGetPhysicalDeviceFormatProperties>(c, "vkGetPhysicalDeviceFormatProperties");
  c.GetPhysicalDeviceMemoryProperties =
      gfxInstanceFn<PFN_vkGetPhysicalDeviceMemoryProperties>(c, "vkGetPhysicalDeviceMemoryProperties");
  c.GetPhysicalDeviceQueueFamilyProperties =
      gfxInstanceFn<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(c, "vkGetPhysicalDeviceQueueFamilyProperties");
  c.EnumerateDeviceExtensionProperties =
      gfxInstanceFn<PFN_vkEnumerateDeviceExtensionProperties>(c, "vkEnumerateDeviceExtensionProperties");
  c.GetPhysicalDeviceProperties2 = gfxInstanceFn<PFN_vkGetPhysicalDeviceProperties2>(c, "vkGetPhysicalDeviceProperties2");
  c.CreateDevice = gfxInstanceFn<PFN_vkCreateDevice>(c, "vkCreateDevice");
  c.GetDeviceProcAddr = gfxInstanceFn<PFN_vkGetDeviceProcAddr>(c, "vkGetDeviceProcAddr");
  // The later stages call these three without a null test. Most other instance functions used here
  // are tested at the point of use.
  if (!c.EnumeratePhysicalDevices || !c.CreateDevice || !c.GetDeviceProcAddr) {
    return fail(c, "core Vulkan entry points unavailable");
  }
  if (!chooseDevice(c, vendor_id, bus) || !createDevice(c, surfaces)) return false;
// Builds the type and the string from one name: DestroyDevice gives PFN_vkDestroyDevice and
// "vkDestroyDevice". The device must exist by now, as the lookup goes through it.
#define XK_SCAN_RESOLVE(name) c.name = reinterpret_cast<PFN_vk##name>(c.GetDeviceProcAddr(c.device, "vk" #name));
  XK_SCAN_DEVICE_FNS(XK_SCAN_RESOLVE)
#undef XK_SCAN_RESOLVE
  if (!c.CmdCopyImageToBuffer || !c.CreateGraphicsPipelines || !c.MapMemory || !c.CreateComputePipelines ||
      !c.CmdDispatch || !c.CmdDrawIndexed || !c.GetDeviceQueue) {
    return fail(c, "device entry points for off-screen readback unavailable");
  }
  // Index 0 is the one queue createDevice requested from this family.
  c.GetDeviceQueue(c.device, c.family, 0, &c.queue);
  // Removes the initial "not initialized" text, so an open context has an empty error.
  c.error.clear();
  c.ready = true;
  return true;
}

}  // namespace

// The text is compared, not parsed: "0" and an empty value mean no, while "00" or "no" mean yes.
bool gfxVerifyWindowAsked() {
  const char* v = checkEnv("XK_GFX_VERIFY_WINDOW");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

// Hands back a context even when opening failed; the result of open() is dropped because `ready`
// and `error` carry it. The loader pointer is stored as is and must outlive the context.
std::unique_ptr<GfxVulkanContext> openGfxVulkan(uint32_t vendor_id, const PciBusId& bus, const VulkanLoader* loader) {
  auto c = std::make_unique<GfxVulkanContext>();
  c->loader = loader;
  open(*c, vendor_id, bus);
  return c;
}

bool gfxVulkanReady(const GfxVulkanContext* context) { return context != nullptr && context->ready; }

// The reference points into the context and dies with it.
const std::string& gfxVulkanError(const GfxVulkanContext& context) { return context.error; }

// Takes ownership, so the context itself is freed on return. The device goes before the instance
// it was created from, and after a wait, since destroying it while work is pending is not allowed.
void closeGfxVulkan(std::unique_ptr<GfxVulkanContext> context) {
  if (!context) return;
  GfxVulkanContext& c = *context;
  if (c.device != VK_NULL_HANDLE) {
    if (c.DeviceWaitIdle) c.DeviceWaitIdle(c.device);
    // GetDeviceProcAddr can't be null here: open() checks it before it creates a device.
    if (!c.DestroyDevice) c.DestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(c.GetDeviceProcAddr(c.device, "vkDestroyDevice"));
    if (c.DestroyDevice) c.DestroyDevice(c.device, nullptr);
  }
  if (c.instance != VK_NULL_HANDLE && c.DestroyInstance) c.DestroyInstance(c.instance, nullptr);
}

}  // namespace xk
