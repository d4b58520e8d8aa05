// Telemetry of AMD cards through the AMD system-management library, with the amdgpu driver's sysfs
// files as fallbacks and as the only source of the bad-page list and the PCIe link.
//
// A device keeps nothing between calls: every operation asks the library afresh. Devices point into
// the entry-point table of their session's library, which the session destroys after them.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "hal/telemetry/amd_smi_loader.h"
#include "hal/telemetry/telemetry_session.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

class AmdSmiTelemetry : public IGpuTelemetry {
 public:
  AmdSmiTelemetry(const AmdSmiEntryPoints* api, amdsmi::Handle handle) : m_api(api), m_handle(handle) {}

  Result<DeviceProps> identity() override;
  Result<MemoryInfo> memory() override;
  Reading temperature() override;
  PowerReading power() override;
  ClockReading clocks() override;
  UtilizationReading utilization() override;
  ThrottleReasons throttleReasons() override;
  EccCounters eccCounters() override;
  RowRemapReading rowRemap() override;
  SramEccReading sramEcc() override;
  RetiredPagesReading retiredPages() override;
  XidEvents xidEvents() override;
  NvLinkReading nvlink() override;
  FanReading fanSpeed() override;
  EccMode eccMode() override;
  Reading hotspotTemperature() override;
  Reading memoryTemperature() override;
  PcieLinkReading pcieLink() override;

  // The short PCI address "dddd:bb:dd.f" that names the card's sysfs folder; empty when the library
  // cannot give it.
  std::string busId();

 private:
  Reading sensor(int32_t which);

  const AmdSmiEntryPoints* m_api;
  amdsmi::Handle m_handle;
};

// The architecture name of a target graphics version: above 9999 the decimal form
// major*10000 + minor*100 + step ("gfx942" of 90402), else the hexadecimal form ("gfx1100" of
// 0x1100); empty for 0 and all ones.
std::string gfxNameOfVersion(uint64_t version);

// The two written forms of the library's 64-bit PCI identifier (domain in bits 32-63, bus 8-15,
// device 3-7, function 0-2): "%04x:%02x:%02x.%x" and "%08x:%02x:%02x.%x".
std::string shortPciAddress(uint64_t bdf);
std::string longPciAddress(uint64_t bdf);

// Loads the library and makes one device per processor, in the library's order. The host facts name
// AMD and the driver version the library reports for the first card ("amdsmi" when it reports none).
Result<AmdSmiSession> openAmdSmiTelemetry();

}  // namespace xk
