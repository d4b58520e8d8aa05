// Every card of the machine in one inventory, whichever vendor serves it: the view of commands
// that list or watch cards rather than run checks on one vendor's cards.
#pragma once

#include <optional>
#include <string>

#include "hal/inventory/accel_discovery.h"

namespace xk {

// The vendor records own the telemetry devices that the merged cards point at; the merged
// inventory and every context taken from it must not outlive this record.
struct MachineDiscovery {
  VendorFilter filter;
  std::optional<NvidiaDiscovery> nvidia;
  std::string nvidia_detail;  // why the NVIDIA enumeration failed; empty when it succeeded
  std::optional<AmdDiscovery> amd;
  std::string hip_note;  // why the HIP runtime listed no AMD card; empty otherwise
  Inventory inventory;   // NVIDIA's cards, then AMD's, indexed 0 to n - 1 in that order
};

// Enumerates the vendors that XK_VENDOR allows and merges their cards. The host facts are those
// of the first vendor that yielded a card.
MachineDiscovery discoverMachine(const AttachFindings& attach_findings = {});

}  // namespace xk
