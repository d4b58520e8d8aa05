/*
 * Gathers what the device record, memory record, reference data and telemetry say about one
 * graphics card into a flat CardSpec, and words the short texts that name it. buildCardSpec starts
 * from fillCardSpec, which needs no live readings, and then adds link and codec facts. The text
 * helpers work from the finished record, so memoryText and cardSubtitle expect memory size and
 * type to be filled in already. No state is kept between calls.
 */
#include "gui/model/card_spec.h"

#include "core/texts.h"
#include "core/vram_type_name.h"
#include "hal/inventory/inventory.h"
#include "hal/telemetry/telemetry.h"
#include "modules/module_registry.h"
#include "net/unit_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace xk::gui {
namespace {

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// the string is not scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// For n of zero or more the entries add up to n: 10 units over 4 partitions give 2, 2, 3, 3,
// because the remainder of 2 goes to the last two.
std::vector<int32_t> spreadUnits(int32_t n, int32_t p) {
  if (p < 1) p = 1;
  std::vector<int32_t> out(static_cast<size_t>(p));
  const int32_t extra = n % p;
  for (int32_t j = 0; j < p; ++j) out[static_cast<size_t>(j)] = n / p + (j >= p - extra ? 1 : 0);
  return out;
}

// Order matters here: the unit count must be settled before the grid is laid out, and the memory
// type before the stacks are counted. Fields without a source keep the defaults of CardSpec.
CardSpec fillCardSpec(const DeviceProps& props, const MemoryInfo& memory, const ReferenceData& reference) {
  CardSpec spec;
  spec.name = props.model;
  spec.arch_target = props.arch;
  spec.die = props.die;
  spec.vendor = static_cast<int32_t>(props.vendor);
  spec.unit_count = props.sm_count;
  spec.shader_units = static_cast<int32_t>(props.cuda_cores);
  spec.tensor_cores = static_cast<int32_t>(props.tensor_cores);
  spec.rt_cores = static_cast<int32_t>(props.rt_cores);
  spec.texture_units = static_cast<int32_t>(props.tmu_count);
  spec.raster_ops = static_cast<int32_t>(props.rop_count);
  spec.unit_details_known = props.unit_counts_known;
  spec.l2_bytes = props.l2_cache_bytes;
  spec.bus_width_bits = static_cast<int32_t>(props.mem_bus_bits);
  spec.memory_bytes = memory.total_bytes;

  // Other vendors keep the default Sm. An AMD architecture that matches none of the prefixes stays
  // Mp.
  if (props.vendor == Vendor::AMD) {
    spec.block_kind = ComputeBlockKind::Mp;
    if (startsWith(props.arch, "gfx11") || startsWith(props.arch, "gfx12")) spec.block_kind = ComputeBlockKind::Wgp;
    if (startsWith(props.arch, "gfx9")) spec.block_kind = ComputeBlockKind::Cu;
  } else if (props.vendor == Vendor::APPLE) {
    spec.block_kind = ComputeBlockKind::Core;
  }

  const std::optional<ReferenceGpu> row = findReferenceGpu(reference, props, memory);
  // The reference row fills a gap and does not override a count the device reported. A count taken
  // from it is flagged, and on AMD it switches the block kind to Cu whatever the architecture
  // prefix chose above.
  if (spec.unit_count < 1 && row && row->sm_count > 0) {
    spec.unit_count = row->sm_count;
    spec.unit_count_from_reference = true;
    if (props.vendor == Vendor::AMD) spec.block_kind = ComputeBlockKind::Cu;
  }
  spec.vram_type = reference.vramTypeOf(props, memory, &spec.vram_type_source);

  // A negative count is treated as zero before the layout is computed.
  const UnitGrid grid = unitGridLayout(std::max(0, spec.unit_count));
  spec.grid_per_block = grid.per_block;
  spec.grid_blocks = grid.blocks;
  if (row) {
    // gpc_count wins when the row has both; xcd is the fallback. With neither, the card stays
    // unpartitioned.
    const std::optional<int32_t> partitions = row->gpc_count ? row->gpc_count : row->xcd;
    if (partitions) {
      spec.partitioned = true;
      spec.partition_count = *partitions;
      // The units of one grid block are spread here, not the card's whole unit count, so the
      // entries add up to grid_per_block.
      spec.units_per_partition = spreadUnits(spec.grid_per_block, spec.partition_count);
    }
  }
  if (isHbmType(spec.vram_type)) {
    if (row && row->hbm_stacks) {
      spec.hbm_stacks = *row->hbm_stacks;
    } else {
      // Without a stack count in the reference row, one stack per 16 GiB is assumed: 80 GiB gives
      // 5, and 24 GiB gives 1.5, rounded to 2. The clamp keeps at least one stack even when the
      // memory size is zero.
      const double gib = static_cast<double>(spec.memory_bytes) / static_cast<double>(1ull << 30);
      spec.hbm_stacks = std::clamp(static_cast<int32_t>(std::lround(gib / 16.0)), 1, 8);
      spec.hbm_stacks_estimated = true;
    }
  }
  spec.board_memory = !isHbmType(spec.vram_type);
  return spec;
}

CardSpec buildCardSpec(const GpuInfo& card, const ReferenceData& reference, const CodecProbe& codecProbe) {
  const GpuContext& ctx = card.ctx;
  CardSpec spec = fillCardSpec(ctx.props, ctx.memory, reference);
  if (ctx.props.vendor == Vendor::NVIDIA && attachedByNvlinkC2c(ctx.props)) spec.host_link_text = "NVLink-C2C";
  if (ctx.telemetry != nullptr) {
    const NvLinkReading nvlink = ctx.telemetry->nvlink();
    // A reading that was not collected leaves the zero defaults in place, so zero links or zero
    // width can also mean unread.
    if (nvlink.state == ReadingState::collected) {
      spec.nvlink_count = static_cast<int32_t>(nvlink.link_count);
      spec.has_nvlink = spec.nvlink_count != 0;
    }
    const PcieLinkReading link = ctx.telemetry->pcieLink();
    if (link.state == ReadingState::collected) {
      spec.pcie_generation = static_cast<int32_t>(link.current_gen);
      spec.pcie_width = static_cast<int32_t>(link.current_width);
    }
  }
  if (codecProbe) {
    // Both the probe and the counter it returns may be empty; in either case the card is shown
    // without a codec engine.
    if (const CodecCounter count = codecProbe(ctx.props.vendor)) {
      // The counter wants the runtime's own index; the sentinel means it equals the inventory
      // index.
      spec.has_codec_engine = count(ctx.runtime_index == kRuntimeIndexSameAsIndex ? ctx.index : ctx.runtime_index) > 0;
    }
  }
  return spec;
}

// The name must be longer than the prefix, so stripping cannot leave an empty string. The match is
// case-sensitive.
std::string cardDisplayName(const DeviceProps& props) {
  const char* word = "GPU";
  switch (props.vendor) {
    case Vendor::NVIDIA: word = "NVIDIA"; break;
    case Vendor::AMD: word = "AMD"; break;
    case Vendor::APPLE: word = "Apple"; break;
    default: break;
  }
  const std::string prefix = std::string(word) + " ";
  if (props.model.size() > prefix.size() && props.model.rfind(prefix, 0) == 0) return props.model.substr(prefix.size());
  return props.model;
}

std::string vramTypeLabel(int32_t type) {
  if (type == 0) return {};
  if (type < 0 || type > 8) return "unknown";
  return vramTypeName(static_cast<VramType>(type));
}

std::string memoryText(const CardSpec& spec) {
  // Adding half a GiB before the shift rounds to nearest: 24564 MiB becomes 24.
  const uint64_t gib = (spec.memory_bytes + (1ull << 29)) >> 30;
  if (gib == 0) return {};
  char buffer[64];
  // The cap keeps the value within int, which is what the format receives.
  std::snprintf(buffer, sizeof buffer, tr("gui.top.mem_gb"), static_cast<int>(std::min<uint64_t>(gib, 1u << 30)));
  std::string text = buffer;
  const std::string type = vramTypeLabel(static_cast<int32_t>(spec.vram_type));
  if (!text.empty() && !type.empty()) text += " " + type;
  return text;
}

std::string cardSubtitle(const DeviceProps& props, const CardSpec& spec) {
  std::string text = memoryText(spec);
  if (!props.pci_bus_id.empty()) {
    std::string address = props.pci_bus_id;
    const size_t colon = address.find(':');
    // The domain is cut when it consists of zeros alone and a second colon follows: "0000:01:00.0"
    // becomes "01:00.0". An address such as "00:1f.0" has one colon, so its leading zeros are the
    // bus and stay.
    if (colon != std::string::npos && colon > 0 && colon + 1 < address.size() &&
        address.find(':', colon + 1) != std::string::npos &&
        address.find_first_not_of('0') == colon) {
      address = address.substr(colon + 1);
    }
    text += (text.empty() ? "" : " \xC2\xB7 ") + std::string("PCIe ") + address;
  }
  return text;
}

std::set<ChipZone> stepLoadZones(const std::string& step) {
  using Z = ChipZone;
  static constexpr std::pair<CardZone, ChipZone> kZones[] = {
      {CardZone::compute, Z::Compute}, {CardZone::memory, Z::Memory}, {CardZone::cache, Z::Cache},
      {CardZone::link, Z::Link},       {CardZone::codec, Z::Codec},   {CardZone::graphics, Z::Graphics},
      {CardZone::power, Z::Power},
  };
  std::set<ChipZone> zones;
  // One step may set several zone bits, and each adds its region. A name that is neither a known
  // step nor a graphics command yields an empty set.
  if (const StepSpec* spec = findStepSpec(step)) {
    for (const auto& [bit, zone] : kZones) {
      if ((spec->zones & static_cast<uint8_t>(bit)) != 0) zones.insert(zone);
    }
  } else if (step == "gfx" || step == "graphics") {  // the graphics load's own command
    zones = {Z::Compute, Z::Graphics};
  }
  return zones;
}

}  // namespace xk::gui
