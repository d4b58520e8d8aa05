#include "hal/inventory/accel_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hal/runtime/cuda_device.h"
#include "hal/runtime/hip_device.h"
#include "hal/inventory/runtime_binding.h"
#include "hal/telemetry/hip_telemetry.h"
#include "hal/inventory/inventory_probe.h"
#include "hal/telemetry/pci_sysfs.h"
#include "hal/telemetry/amd_smi_telemetry.h"
#include "hal/telemetry/nvml_telemetry.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk {
VendorFilter vendorFilterFromEnv() {
  VendorFilter f;
  const char* v = std::getenv("XK_VENDOR");
  if (!v) return f;
  std::string lower;
  for (const char* p = v; *p; ++p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  if (lower == "amd") f.nvidia = false;
  else if (lower == "nvidia" || lower == "nv") f.amd = false;
  return f;
}

Result<NvidiaDiscovery> enumerateCuda(const AttachFindings& attach_findings) {
  auto session = openNvmlTelemetry();
  if (!session) return std::move(session).error();
  NvidiaDiscovery d;
  d.session = std::move(session.value());
  d.inventory = probeInventory(d.session.devices, d.session.host);
  bindCudaDevices(d.inventory);
  std::string version = cudaRuntimeVersionText();
  if (!version.empty()) {
    d.inventory.host.gpu_runtime = "cuda";
    d.inventory.host.gpu_runtime_version = version;
  }
  if (attach_findings) attach_findings(d.inventory);
  return d;
}

std::optional<AmdDiscovery> enumerateHip(std::string* hip_note, std::string* amd_smi_failure, bool hip_required,
                                         const AttachFindings& attach_findings) {
  auto smi = openAmdSmiTelemetry();
  if (!smi && amd_smi_failure) *amd_smi_failure = smi.error().context;
  bool smi_counts = smi.ok() && !smi->devices.empty();
  bool skip_hip = false;
  if (hip_required && !hipRuntimePresent()) {
    if (hip_note) *hip_note = "the HIP runtime library is not present";
    skip_hip = true;
  }
  AmdDiscovery d;
  if (smi_counts) {
    d.session = std::move(smi.value());
  } else {
    if (skip_hip) return std::nullopt;
    d.session = openHipTelemetry(hip_note);
    if (d.session.devices.empty()) return std::nullopt;
    if (hip_note) hip_note->clear();
  }
  d.inventory = probeInventory(d.session.devices, d.session.host);
  if (!skip_hip) {
    listHipDevices(d.inventory, hip_note);
    std::string version = hipRuntimeVersionText();
    if (!version.empty()) {
      d.inventory.host.gpu_runtime = "hip";
      d.inventory.host.gpu_runtime_version = version;
    }
  }
  if (attach_findings) attach_findings(d.inventory);
  return d;
}

std::string findAmdDisplayAdapter() {
  for (const PciDisplayFunction& f : listPciDisplayFunctions()) {
    if (f.vendor_id == "1002") return "1002:" + f.device_id;
  }
  return {};
}

}  // namespace xk
