// Board makers by PCI subsystem vendor id.
#pragma once

#include <cstdint>
#include <string>

namespace xk {

// The maker named by the subsystem vendor id in the low 16 bits of a PCI subsystem id; "" when the id
// is not listed.
std::string boardVendorName(uint32_t pci_subsystem_id);

}  // namespace xk
