#include "hal/hip_telemetry.h"

#include <cstdio>

#include "hal/hip_device.h"

namespace xk {

HipTelemetry::HipTelemetry(int32_t device) : HipTelemetry(gpuRuntime(Vendor::AMD), device) {}

Result<DeviceProps> HipTelemetry::identity() {
  DeviceProperties p;
  int st = m_rt.getDeviceProperties(&p, m_device);
  if (st != 0) return makeError(FailureKind::driver_error, "hipGetDevicePropertiesR0600: " + m_rt.errorString(st));
  DeviceProps id;
  id.vendor = Vendor::AMD;
  id.model = p.name;
  char bus[32];
  std::snprintf(bus, sizeof bus, "%08x:%02x:%02x.0", static_cast<unsigned>(p.pci_domain_id),
                static_cast<unsigned>(p.pci_bus_id), static_cast<unsigned>(p.pci_device_id));
  id.pci_bus_id = bus;
  id.arch = archFromGcnName(p.gcn_arch_name);
  return id;
}

Result<MemoryInfo> HipTelemetry::memory() {
  DeviceProperties p;
  int st = m_rt.getDeviceProperties(&p, m_device);
  if (st != 0) return makeError(FailureKind::driver_error, "hipGetDevicePropertiesR0600: " + m_rt.errorString(st));
  MemoryInfo m;
  if (!p.integrated) m.total_bytes = p.total_global_mem;
  return m;
}

}  // namespace xk
