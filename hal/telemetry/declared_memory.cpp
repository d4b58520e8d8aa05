#include "hal/telemetry/declared_memory.h"

namespace xk {

DeclaredMemory declaredMemoryFromBusId(const std::string& pci_bus_id) {
  (void)pci_bus_id;
  return DeclaredMemory{0, -1, ReadingState::not_supported};
}

}  // namespace xk
