#include "core/device_props.h"

#include <cctype>

namespace xk {

MemoryTopology memoryTopologyOf(const DeviceProps& props) {
  if (!props.integrated) return MemoryTopology::none;
  if (*props.integrated) return MemoryTopology::unified;
  if (!props.pageable_host_page_tables) return MemoryTopology::none;
  return *props.pageable_host_page_tables ? MemoryTopology::coherent : MemoryTopology::dedicated;
}

const char* memoryTopologyName(MemoryTopology topology) {
  switch (topology) {
    case MemoryTopology::dedicated: return "dedicated";
    case MemoryTopology::coherent: return "coherent";
    case MemoryTopology::unified: return "unified";
    case MemoryTopology::none: break;
  }
  return "";
}

MemoryTopology parseMemoryTopology(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "unified") return MemoryTopology::unified;
  if (lower == "coherent") return MemoryTopology::coherent;
  if (lower == "dedicated") return MemoryTopology::dedicated;
  return MemoryTopology::none;
}

namespace {

// The leading integer of "12.1"; 0 when the text does not start with a digit.
int leadingInteger(const std::string& text) {
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (value > 100000) break;  // no compute capability is that large; stop before overflow
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool attachedByNvlinkC2c(const DeviceProps& props) {
  if (props.vendor != Vendor::NVIDIA) return false;
  MemoryTopology topology = memoryTopologyOf(props);
  if (topology == MemoryTopology::coherent) return true;
  return topology == MemoryTopology::unified && leadingInteger(props.compute_capability) > 11;
}

std::optional<bool> recordedResizableBar(const DeviceProps& props, uint64_t total_bytes) {
  if (props.bar1_bytes == 0) return props.resizable_bar;
  if (total_bytes == 0) return std::nullopt;
  return props.bar1_bytes >= (total_bytes >> 1);
}

}  // namespace xk
