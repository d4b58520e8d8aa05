#include "hal/inventory/machine_discovery.h"

namespace xk {

MachineDiscovery discoverMachine(const AttachFindings& attach_findings) {
  MachineDiscovery d;
  d.filter = vendorFilterFromEnv();
  Inventory& merged = d.inventory;
  if (d.filter.nvidia) {
    auto found = enumerateCuda(attach_findings);
    if (found) d.nvidia = std::move(found.value());
    else d.nvidia_detail = found.error().context;
  }
  if (d.nvidia && !d.nvidia->inventory.gpus.empty()) {
    merged.host = d.nvidia->inventory.host;
    for (GpuInfo& card : d.nvidia->inventory.gpus) merged.gpus.push_back(std::move(card));
  }
  if (d.filter.amd) {
    d.amd = enumerateHip(&d.hip_note, nullptr, false, attach_findings);
    if (d.amd) {
      if (merged.gpus.empty()) merged.host = d.amd->inventory.host;
      for (GpuInfo& card : d.amd->inventory.gpus) merged.gpus.push_back(std::move(card));
    }
  }
  for (size_t i = 0; i < merged.gpus.size(); ++i) merged.gpus[i].ctx.index = static_cast<int32_t>(i);
  return d;
}

}  // namespace xk
