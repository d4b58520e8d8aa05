// Which vendors' cards a command looks at, and the two enumerations that find them: a telemetry
// session, the inventory built from it, the binding to the GPU runtime and the RMA findings.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "hal/inventory/discovery.h"

namespace xk {

struct VendorFilter {
  bool nvidia = true;
  bool amd = true;
  bool apple = false;
};

// XK_VENDOR: "amd" alone, "nvidia" or "nv" alone (any case); unset or anything else both.
VendorFilter vendorFilterFromEnv();

// The RMA evaluation of a fresh inventory (attachRasFindings of the judge), handed in by the
// caller because this layer sits below the judge; empty: none.
using AttachFindings = std::function<void(Inventory&)>;

// NVIDIA: the NVML session (its failure unchanged), the inventory, the CUDA binding and version.
Result<NvidiaDiscovery> enumerateCuda(const AttachFindings& attach_findings = {});

// AMD: the AMD SMI session, else one HIP telemetry device per HIP device; the HIP binding and
// version unless the HIP runtime is missing (then, when hip_required, "the HIP runtime library is
// not present" in hip_note). Nothing when no AMD card was found; hip_note then says why.
std::optional<AmdDiscovery> enumerateHip(std::string* hip_note, std::string* amd_smi_failure, bool hip_required,
                                         const AttachFindings& attach_findings = {});

// "1002:73bf" for the first AMD display adapter of the machine; empty when there is none.
std::string findAmdDisplayAdapter();

}  // namespace xk
