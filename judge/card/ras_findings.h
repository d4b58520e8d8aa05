// The reliability (RAS) evaluation of a card: its ECC, row-remap, SRAM, retired-page, recovery,
// repair, PCIe and Xid readings turned into findings, an RMA status and the field-diagnostic flag.
#pragma once

#include <vector>

#include "core/vendor.h"
#include "hal/inventory/inventory.h"

namespace xk {

// One card's evaluation.
struct RasReport {
  RmaStatus worst = RmaStatus::healthy;  // the highest level among findings
  std::vector<RasFinding> findings;      // in rule order
  bool needs_field_diag = false;         // worst is rma_eligible
};

// Raises report.worst to the finding's level when that is higher, then appends the finding.
void addRasFinding(RasReport& report, RasFinding finding);

// The findings of one card's readings. host_link names the link that joins the card to its host
// when it is not PCIe ("NVLink-C2C"), else null: PCIe error counts are then recorded, not judged.
// Counts are summed in 64 bits. Never fails: an absent or partly read reading adds nothing.
RasReport rasFindings(const GpuHealth& health, Vendor vendor, const char* host_link);

// For each card in order, evaluates its readings and replaces its rma_status, rma_findings and
// needs_field_diag; nothing else of the inventory changes. Never fails.
void attachRasFindings(Inventory& inventory);

}  // namespace xk
