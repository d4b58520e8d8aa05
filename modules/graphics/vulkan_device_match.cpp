#include "modules/graphics/vulkan_device_match.h"

#include <cstring>

namespace xk {

uint32_t pciVendorId(Vendor vendor) {
  switch (vendor) {
    case Vendor::NVIDIA: return 0x10DE;
    case Vendor::AMD: return 0x1002;
    default: return 0;
  }
}

OwnDeviceCard ownDeviceCard(const TestConfig& config, const std::vector<GpuContext>& cards) {
  if (cards.empty()) return {config.selected_vendor, config.selected_pci_bus_id, config.selected_gpu_index};
  return {cards.front().props.vendor, cards.front().props.pci_bus_id, cards.front().index};
}

std::vector<size_t> matchVulkanDevices(const std::vector<VulkanDeviceId>& devices, uint32_t vendor_id,
                                       const PciBusId& bus) {
  std::vector<size_t> vendor_list, exact;
  bool any_address = false;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (vendor_id != 0 && devices[i].vendor_id != vendor_id) continue;
    vendor_list.push_back(i);
    const PciBusId& a = devices[i].address;
    if (!a.ok) continue;
    any_address = true;
    if (bus.ok && a.domain == bus.domain && a.bus == bus.bus && a.device == bus.device) exact.push_back(i);
  }
  return bus.ok && any_address ? exact : vendor_list;
}

bool deviceHasExtensions(VkPhysicalDevice device, PFN_vkEnumerateDeviceExtensionProperties enumerate_extensions,
                         const std::vector<const char*>& names) {
  if (!enumerate_extensions) return false;
  uint32_t count = 0;
  if (enumerate_extensions(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> all(count);
  if (count > 0 && enumerate_extensions(device, nullptr, &count, all.data()) < 0) return false;
  all.resize(count);
  for (const char* name : names) {
    bool found = false;
    for (const VkExtensionProperties& e : all) {
      if (std::strncmp(e.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE) == 0) found = true;
    }
    if (!found) return false;
  }
  return true;
}

PciBusId vulkanPciBusInfo(VkPhysicalDevice device, uint32_t api_version,
                          PFN_vkEnumerateDeviceExtensionProperties enumerate_extensions,
                          PFN_vkGetPhysicalDeviceProperties2 properties2) {
  if (!enumerate_extensions || !properties2 || api_version <= 0x400FFFu) return PciBusId{};
  if (!deviceHasExtensions(device, enumerate_extensions, {"VK_EXT_pci_bus_info"})) return PciBusId{};
  VkPhysicalDevicePCIBusInfoPropertiesEXT bus{};
  bus.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props.pNext = &bus;
  properties2(device, &props);
  return PciBusId{bus.pciDomain, bus.pciBus, bus.pciDevice, true};
}

}  // namespace xk
