// How a card is matched to its Vulkan physical device, by the ray-query check and the graphics scan
// alike: by PCI address whenever a device of the card's vendor reports one, else by vendor alone.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/test_config.h"
#include "core/vendor.h"
#include "hal/runtime/pci_bus_id.h"

namespace xk {

// One enumerated physical device: its PCI vendor id and, when known, its PCI address. All zero when
// no match criteria were given.
struct VulkanDeviceId {
  uint32_t vendor_id = 0;
  PciBusId address;
};

// The PCI vendor id of a card's vendor as Vulkan reports it: 0x10DE NVIDIA, 0x1002 AMD, else 0 (any).
uint32_t pciVendorId(Vendor vendor);

// The card a step that opens its own Vulkan device tests: the first card it is given, or with none
// the configuration's target card.
struct OwnDeviceCard {
  Vendor vendor = kNoVendor;
  std::string pci_bus_id;
  int32_t gpu_index = 0;
};
OwnDeviceCard ownDeviceCard(const TestConfig& config, const std::vector<GpuContext>& cards);

// Indices into `devices` (enumeration order) for a card of PCI vendor `vendor_id` (0: any vendor)
// at `bus`: the vendor's devices whose known address equals the card's (domain, bus, device) when
// the card's address parsed and some device of the vendor reports an address (that list may be
// empty); otherwise all of the vendor's devices.
std::vector<size_t> matchVulkanDevices(const std::vector<VulkanDeviceId>& devices, uint32_t vendor_id,
                                       const PciBusId& bus);

// The device's PCI address through VK_EXT_pci_bus_info; ok false when either entry point is missing,
// the device's API version is below 1.1, or it lacks the extension.
PciBusId vulkanPciBusInfo(VkPhysicalDevice device, uint32_t api_version,
                          PFN_vkEnumerateDeviceExtensionProperties enumerate_extensions,
                          PFN_vkGetPhysicalDeviceProperties2 properties2);

// The device lists every named extension.
bool deviceHasExtensions(VkPhysicalDevice device, PFN_vkEnumerateDeviceExtensionProperties enumerate_extensions,
                         const std::vector<const char*>& names);

}  // namespace xk
