// The selected card as the desktop views draw it: its names, compute array and how to draw it,
// memory, links and codec engine in one plain record, plus the short texts that name a card in
// one line and the chip regions each step loads. Built on the GUI thread, replaced whole when the
// selection changes; nothing in it points into the inventory.
#pragma once

#include "core/device_props.h"
#include "core/vendor.h"
#include "hal/reference_data.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace xk {
struct GpuInfo;
}

namespace xk::gui {

enum class ComputeBlockKind : int32_t { Sm = 0, Wgp = 1, Cu = 2, Mp = 3, Core = 4 };

// Regions of the chip diagram.
enum class ChipZone : int32_t { Compute = 0, Cache = 1, Memory = 2, Link = 3, Codec = 4, Graphics = 5, Power = 6 };

struct CardSpec {
  std::string name;
  std::string arch_target;
  std::string die;
  int32_t vendor = 3;
  int32_t unit_count = 0;
  bool unit_count_from_reference = false;
  int32_t grid_per_block = 0;
  int32_t grid_blocks = 1;
  ComputeBlockKind block_kind = ComputeBlockKind::Sm;
  int32_t shader_units = 0;
  int32_t tensor_cores = 0;
  int32_t rt_cores = 0;
  int32_t texture_units = 0;
  int32_t raster_ops = 0;
  bool unit_details_known = false;
  bool partitioned = false;
  int32_t partition_count = 0;
  std::vector<int32_t> units_per_partition;
  uint64_t memory_bytes = 0;
  VramType vram_type = VramType::unknown;
  VramTypeSource vram_type_source = VramTypeSource::unknown;
  int32_t hbm_stacks = 0;
  bool hbm_stacks_estimated = false;
  uint64_t l2_bytes = 0;
  int32_t bus_width_bits = 0;
  bool has_nvlink = false;
  int32_t nvlink_count = 0;
  int32_t pcie_generation = 0;
  int32_t pcie_width = 0;
  const char* host_link_text = nullptr;  // "NVLink-C2C" or null
  bool has_codec_engine = false;
  bool board_memory = false;
};

// For a vendor, a function counting a runtime device's hardware codec engines (or none).
using CodecCounter = std::function<int(int32_t runtime_index)>;
using CodecProbe = std::function<CodecCounter(Vendor)>;

// Everything that follows from the device record, the memory record and the reference data.
CardSpec fillCardSpec(const DeviceProps& props, const MemoryInfo& memory, const ReferenceData& reference);
// fillCardSpec, then the host link, the card's NVLink and PCIe readings and its codec engine.
CardSpec buildCardSpec(const GpuInfo& card, const ReferenceData& reference, const CodecProbe& codecProbe);

// n units over p partitions (p below 1 counts as 1): the last n mod p entries get one more.
std::vector<int32_t> spreadUnits(int32_t n, int32_t p);
// The name without a leading vendor word ("GeForce RTX 4090").
std::string cardDisplayName(const DeviceProps& props);
// "24 GB GDDR6X": the size rounded to whole GiB and the type's name; empty below half a GiB.
std::string memoryText(const CardSpec& spec);
// The memory text and "PCIe <address>", joined by " · "; an all-zero PCI domain is dropped.
std::string cardSubtitle(const DeviceProps& props, const CardSpec& spec);
// The zones a step loads while it runs (exact step names).
std::set<ChipZone> stepLoadZones(const std::string& step);
// The memory type's display name: the stored name, "unknown" for values outside the set, "" for 0.
std::string vramTypeLabel(int32_t type);

}  // namespace xk::gui
