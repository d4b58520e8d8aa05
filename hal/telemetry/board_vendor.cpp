#include "hal/telemetry/board_vendor.h"

namespace xk {

std::string boardVendorName(uint32_t pci_subsystem_id) {
  struct Maker {
    uint16_t id;
    const char* name;
  };
  static constexpr Maker kMakers[] = {
      {0x1002, "AMD"},      {0x1043, "ASUS"},     {0x10B0, "Gainward"},   {0x10DE, "NVIDIA"},
      {0x1458, "Gigabyte"}, {0x1462, "MSI"},      {0x148C, "PowerColor"}, {0x1569, "Palit"},
      {0x1682, "XFX"},      {0x1EAE, "XFX"},      {0x174B, "Sapphire"},   {0x1DA2, "Sapphire"},
      {0x196E, "PNY"},      {0x19DA, "Zotac"},    {0x1B4C, "Galax"},      {0x1ED3, "ASRock"},
      {0x3842, "EVGA"},     {0x7377, "Colorful"},
  };
  const auto vendor = static_cast<uint16_t>(pci_subsystem_id & 0xFFFFu);
  for (const auto& maker : kMakers) {
    if (maker.id == vendor) return maker.name;
  }
  return {};
}

}  // namespace xk
