// PCI bus ids as the GPU runtimes and the telemetry libraries write them, and the binding of the
// inventory's cards to runtime device numbers by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xk {

struct PciBusId {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  bool ok = false;  // all three numbers were read
};

// "domain:bus:device" in hexadecimal, anything after the device number ignored
// ("00000000:01:00.0" gives 0, 1, 0). Stops with ok false at the first part it cannot read.
PciBusId parsePciBusId(const std::string& text);

// For each card id (inventory order), the runtime device (runtime order) with the same domain,
// bus and device, each runtime device used once. A card without a match gets -2 when every
// runtime id parsed, else -1; a -1 stays only where the card's position names a runtime device
// that no card took, otherwise it becomes -2 too.
std::vector<int32_t> matchPciBusIds(const std::vector<std::string>& card_ids, const std::vector<std::string>& runtime_ids);

}  // namespace xk
