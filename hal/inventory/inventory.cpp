/*
 * Turns stored status and device codes into fixed names, by a switch or by a table indexed with
 * the code, and gives each code without a name a defined fallback, so that no input reads outside
 * a table.
 */
#include "hal/inventory/inventory.h"

namespace xk {

const char* rmaStatusName(RmaStatus status) {
  // No default label, so a compiler that checks enum switches can report a new status left out
  // here; values outside the enum fall through to "healthy".
  switch (status) {
    case RmaStatus::monitor: return "monitor";
    case RmaStatus::rma_eligible: return "rma_eligible";
    case RmaStatus::healthy: break;
  }
  return "healthy";
}

std::string recoveryActionName(int32_t action) {
  static const char* const kNames[] = {"none", "gpu_reset", "node_reboot", "drain_p2p", "drain_and_reset"};
  // The bound 5 must follow the table's length; code 5 gives "code_5".
  if (action >= 0 && action < 5) return kNames[action];
  return "code_" + std::to_string(action);
}

const char* declaredMemoryTypeName(int32_t type_code) {
  // The position is the code, so 17 gives "GDDR6". Empty entries hold the places of unnamed codes;
  // removing one would shift every later name.
  static const char* const kNames[] = {"",       "SDRAM",  "DDR1",   "SDDR2",  "GDDR2", "GDDR3",
                                       "GDDR4",  "SDDR3",  "GDDR5",  "LPDDR2", "",      "",
                                       "SDDR4",  "LPDDR4", "HBM1",   "HBM2",   "GDDR5X", "GDDR6",
                                       "GDDR6X", "LPDDR5", "HBM3",   "GDDR7",  "HBM4"};
  if (type_code < 0 || type_code >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[type_code];
}

const char* declaredMemoryVendorName(int32_t vendor_code) {
  // Also indexed by code: 15 gives "Micron", 16 is past the end and gives "".
  static const char* const kNames[] = {"",        "Samsung", "Qimonda", "Elpida", "Etron", "Nanya",
                                       "SK hynix", "Mosel",  "Winbond", "ESMT",   "",      "",
                                       "",        "",        "",        "Micron"};
  if (vendor_code < 0 || vendor_code >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[vendor_code];
}

const char* computeModeName(int32_t mode) {
  switch (mode) {
    case 1: return "exclusive_thread";
    case 2: return "prohibited";
    case 3: return "exclusive_process";
  }
  return "default";
}

}  // namespace xk
