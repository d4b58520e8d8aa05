#include "modules/graphics/vulkan_device_match.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace xk::vulkan_device_match_test {
namespace {

VulkanDeviceId at(uint32_t vendor, uint32_t bus) { return VulkanDeviceId{vendor, PciBusId{0, bus, 0, true}}; }
VulkanDeviceId unaddressed(uint32_t vendor) { return VulkanDeviceId{vendor, PciBusId{}}; }

TEST(VulkanDeviceMatch, ByAddressWhenTheVendorReportsOneElseByVendor) {
  const PciBusId bus1{0, 1, 0, true};
  const PciBusId bus2{0, 2, 0, true};
  const PciBusId none{};
  struct Case {
    std::vector<VulkanDeviceId> devices;
    uint32_t vendor;
    PciBusId bus;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {{at(0x10DE, 1), at(0x10DE, 2)}, 0x10DE, bus2, {1}},              // two cards of one vendor
      {{at(0x10DE, 1), at(0x10DE, 2)}, 0x10DE, bus1, {0}},
      {{at(0x10DE, 1), at(0x10DE, 2)}, 0x10DE, PciBusId{0, 9, 0, true}, {}},  // addresses, none equal: closed
      {{unaddressed(0x10DE), unaddressed(0x10DE)}, 0x10DE, bus2, {0, 1}},      // no address anywhere: vendor
      {{at(0x1002, 2), unaddressed(0x10DE)}, 0x10DE, bus2, {1}},               // another vendor's address counts not
      {{at(0x10DE, 1), at(0x1002, 3)}, 0x10DE, none, {0}},                     // unparsed id: vendor alone
      {{at(0x10DE, 1), at(0x1002, 3)}, 0, none, {0, 1}},                       // no criteria: every device
      {{at(0x10DE, 1), at(0x1002, 3)}, 0, PciBusId{0, 3, 0, true}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchVulkanDevices(c.devices, c.vendor, c.bus), c.want) << c.vendor << " bus " << c.bus.bus;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL listsBusInfo(VkPhysicalDevice, const char*, uint32_t* n, VkExtensionProperties* out) {
  if (out && *n >= 1) std::snprintf(out[0].extensionName, sizeof(out[0].extensionName), "VK_EXT_pci_bus_info");
  *n = 1;
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL answersBus(VkPhysicalDevice, VkPhysicalDeviceProperties2* p) {
  auto* bus = static_cast<VkPhysicalDevicePCIBusInfoPropertiesEXT*>(p->pNext);
  bus->pciDomain = 0;
  bus->pciBus = 5;
  bus->pciDevice = 0;
}

TEST(VulkanDeviceMatch, AnApi10DeviceReportsNoAddress) {
  const PciBusId v11 = vulkanPciBusInfo(VK_NULL_HANDLE, VK_API_VERSION_1_1, listsBusInfo, answersBus);
  EXPECT_TRUE(v11.ok);
  EXPECT_EQ(v11.bus, 5u);
  EXPECT_FALSE(vulkanPciBusInfo(VK_NULL_HANDLE, VK_API_VERSION_1_0, listsBusInfo, answersBus).ok);
  EXPECT_FALSE(vulkanPciBusInfo(VK_NULL_HANDLE, VK_API_VERSION_1_1, listsBusInfo, nullptr).ok);
}

}  // namespace
}  // namespace xk::vulkan_device_match_test
