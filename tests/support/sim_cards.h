// Small builders of simulated cards and machines, and of the inventory's card a GPU runtime is
// bound to, for tests that place cards on given buses and check which runtime device each becomes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hal/inventory/inventory.h"
#include "hal/sim/sim_machine.h"

namespace xk::test {

// The inventory's card of `vendor` at `bus_id` as discovery lists it before a runtime is bound:
// nothing else is known of it.
inline GpuInfo inventoryCardAt(Vendor vendor, const std::string& bus_id) {
  GpuInfo card;
  card.ctx.props.vendor = vendor;
  card.ctx.props.pci_bus_id = bus_id;
  return card;
}

// The default card of `vendor` at `position`, on PCI bus `bus`, with `sm_count` multiprocessors
// and 16 MiB of memory.
inline SimCardSpec simCardOnBus(Vendor vendor, int position, uint32_t bus, int sm_count) {
  SimCardSpec c = simCardDefaults(vendor, position);
  c.pci_bus = bus;
  c.sm_count = sm_count;
  c.vram_bytes = 16 << 20;
  return c;
}

// The default AMD card at `position` whose runtime reports target `gfx` (with its features, as
// "gfx1100:sramecc-"), with 16 MiB of memory; on PCI bus `bus`, or 0: the bus its position gives.
inline SimCardSpec amdCardOf(int position, const std::string& gfx, uint32_t bus = 0) {
  SimCardSpec c = simCardDefaults(Vendor::AMD, position);
  c.gfx = gfx;
  c.vram_bytes = 16 << 20;
  if (bus) c.pci_bus = bus;
  return c;
}

// A fault of `kind` with the fields `set` gives it.
inline SimFault faultOf(SimFaultKind kind, const std::function<void(SimFault&)>& set) {
  SimFault f;
  f.kind = kind;
  set(f);
  return f;
}

// A machine of these cards, in this order, with the description's defaults otherwise.
inline SimMachineSpec machineOf(std::vector<SimCardSpec> cards) {
  SimMachineSpec m;
  m.cards = std::move(cards);
  return m;
}

// A machine of that one card.
inline SimMachineSpec machineOf(const SimCardSpec& card) {
  SimMachineSpec spec;
  spec.cards.push_back(card);
  return spec;
}

}  // namespace xk::test
