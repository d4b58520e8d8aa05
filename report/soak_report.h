// The console report of the burn-in soak, card by card: how long the load ran, the stall and Xid
// story, what the heaters did (with XK_SHOW_LOAD), peak power and temperatures with the throttle
// reasons seen, fan and utilisation, whether correctness was checked hot, and the exact FP16 check.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/vendor.h"
#include "hal/inventory/inventory.h"

namespace xk {

// The soak step's report on standard output, one block per card result in stored order.
void printSoakResult(const ModuleResult& result, const Inventory& inventory);

// The stall text and the Xid lines of a card; empty when there is nothing to say.
std::string soakStallAndXidText(const GpuModuleResult& result, Vendor vendor);
// The stall head, its likely cause and whether the run counts it.
std::string soakStallText(const GpuModuleResult& result, Vendor vendor);
// What throttled the card, for the peak-temperature line: empty, or "  (" ... ")".
std::string soakThrottleSuffix(const GpuModuleResult& result);
// The text of key with the share in percent ("reliability limit in 3%"), the under_one_key's below
// 0.005, empty for a share of 0 or less.
std::string throttleShareClause(const char* key, const char* under_one_key, double fraction);
// The driver's power-cap reason and the hardware power brake, with their shares when measured.
std::string powerThrottleClause(bool power_cap, bool power_brake, const GpuModuleResult& result);
// The card's metrics as one number per name, for the assessment's rules.
nlohmann::json metricsJson(const GpuModuleResult& result);

}  // namespace xk
