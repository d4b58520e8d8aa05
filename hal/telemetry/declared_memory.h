// The memory a board's firmware declares, looked up by the card's PCI bus id.
#pragma once

#include <string>

#include "hal/telemetry/telemetry.h"

namespace xk {

// No source of the firmware's declaration exists in this build: every bus id gives
// {0, -1, not_supported}.
DeclaredMemory declaredMemoryFromBusId(const std::string& pci_bus_id);

}  // namespace xk
