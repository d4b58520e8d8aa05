// The RMA evaluation of every card of an inventory.
#pragma once

#include "hal/inventory/inventory.h"

namespace xk {

// Evaluates each card's reliability readings into rma_status, rma_findings and needs_field_diag.
// Never fails.
void attachRasFindings(Inventory& inventory);

}  // namespace xk
