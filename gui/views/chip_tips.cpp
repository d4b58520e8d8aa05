// The chip diagram's tooltip texts and heading.
#include "core/texts.h"
#include "core/vram_type_name.h"
#include "gui/views/chip_diagram.h"

#include <cstdio>

namespace xk::gui {
namespace {

// The description is a text key that goes through tr; the other three are literal words shown
// untranslated. The two terms may be null, and termLabel then prints the label without brackets.
struct BlockNames {
  const char* description;
  const char* short_name;
  const char* matrix;  // nullptr: no term
  const char* ray;
};

// Sm leaves the switch by break, so it shares the final return with any value outside the enum and
// a caller gets a usable set of names in every case.
BlockNames blockNames(ComputeBlockKind kind) {
  switch (kind) {
    case ComputeBlockKind::Wgp: return {"gui.chip.tip.wgp", "WGP", "AI Accelerators", "Ray Accelerators"};
    case ComputeBlockKind::Cu: return {"gui.chip.tip.cu", "CU", "Matrix Cores", nullptr};
    case ComputeBlockKind::Mp: return {"gui.chip.tip.mp", "MP", nullptr, nullptr};
    case ComputeBlockKind::Core: return {"gui.chip.tip.core", "core", nullptr, nullptr};
    case ComputeBlockKind::Sm: break;
  }
  return {"gui.chip.tip.sm", "SM", "Tensor cores", "RT cores"};
}

// Each line starts with its own newline, so out must already hold the head text. Label and value
// arrive ready to show, while source is a text key that is translated here and set off by a dash;
// null leaves it out.
void tipLine(std::string& out, const std::string& label, const std::string& value, const char* source = nullptr) {
  out += "\n" + label + ": " + value;
  if (source != nullptr) out += std::string(" \xE2\x80\x94 ") + tr(source);
}

std::string termLabel(const char* key, const char* term) {
  return term != nullptr ? std::string(tr(key)) + " (" + term + ")" : std::string(tr(key));
}

// The format comes from the translated texts and must hold exactly one floating-point conversion.
// An integer argument such as the bus width becomes a double through the parameter. Output beyond
// 127 bytes is cut.
std::string formatted(const char* format, double value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Here the translated format must take one int, which is why the value is narrowed before the
// call; callers pass small counts or gigabytes, not raw bytes.
std::string formattedInt(const char* format, long long value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, static_cast<int>(value));
  return buffer;
}

std::string memoryGb(const CardSpec& spec) {
  // Adding half a GiB (2^29) before the shift rounds to the nearest GiB instead of down: 23.6 GiB
  // gives 24 and 23.4 GiB gives 23.
  return formattedInt(tr("gui.top.mem_gb"), static_cast<long long>((spec.memory_bytes + (1ull << 29)) >> 30));
}

std::string upperAscii(std::string text) {
  for (char& c : text) {
    // Only the bytes a to z change, whatever the locale, so the bytes of multi-byte UTF-8
    // characters pass through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string joinStepLabels(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + upperAscii(name);
  return out;
}

// Builds the part of a tooltip that follows the description: the live step first, then the step
// lists, or one fallback line when no list has an entry. A zone with nothing to say gives an empty
// string.
std::string zoneStateLines(const ChipOverlay& overlay, ChipZone zone) {
  std::string lines;
  if (overlay.live.count(zone) && !overlay.live_step.empty()) {
    lines += std::string("\n") + tr("gui.chip.leg_live") + ": " + overlay.live_step;
  }
  bool any = false;
  const auto found = overlay.zone_steps.find(zone);
  if (found != overlay.zone_steps.end()) {
    const ZoneSteps& steps = found->second;
    // The order here is the order in the tooltip, so failures come before warnings and warnings
    // before passes.
    const std::pair<const std::vector<std::string>*, const char*> lists[] = {
        {&steps.failed, "gui.chip.leg_bad"}, {&steps.warned, "gui.chip.leg_warn"}, {&steps.passed, "gui.chip.leg_checked"}};
    for (const auto& [list, key] : lists) {
      if (list->empty()) continue;
      lines += std::string("\n") + tr(key) + ": " + joinStepLabels(*list);
      any = true;
    }
  }
  // The live line does not set any, so a zone whose first step is still under way also gets the
  // pending line while running is set. With none of running, finished and result set, as in the
  // resting view, no line is added.
  if (!any) {
    if (overlay.running) {
      lines += std::string("\n") + tr("gui.chip.leg_pending");
    } else if (overlay.finished || overlay.result) {
      lines += std::string("\n") + tr("gui.chip.leg_skip");
    }
  }
  // Every line already begins with a newline; one more in front makes a blank line between
  // description and state. An empty result stays empty, so no stray gap is left at the end.
  return lines.empty() ? lines : "\n" + lines;
}

std::string computeTip(const CardSpec& spec) {
  const BlockNames names = blockNames(spec.block_kind);
  std::string out = tr(names.description);
  if (spec.unit_count <= 0) {
    // Without a unit count the lines below would show zeros as if they had been read, so the tip
    // ends here.
    tipLine(out, names.short_name, tr("gui.result.not_read"));
    return out;
  }
  tipLine(out, names.short_name, std::to_string(spec.unit_count),
          spec.unit_count_from_reference ? "gui.chip.tip.src_ref" : "gui.chip.tip.src_read");
  // A WGP holds two CUs, so both counts are given: 40 WGP reads as 80 CU, with a source note
  // saying the second number is worked out.
  if (spec.block_kind == ComputeBlockKind::Wgp) {
    tipLine(out, "CU", std::to_string(2 * spec.unit_count), "gui.chip.tip.src_two_cu");
  }
  // From two units per square on, the drawing no longer shows one square per unit, and the tip has
  // to say so.
  if (spec.grid_blocks >= 2) {
    out += '\n';
    out += formattedInt(tr("gui.chip.tip.per_tile"), spec.grid_blocks);
  }
  // These four counts carry no source of their own; the single line after them covers them all.
  if (spec.unit_details_known) {
    tipLine(out, tr("spec.shader"), std::to_string(spec.shader_units));
    tipLine(out, termLabel("gui.chip.tip.l_matrix", names.matrix), std::to_string(spec.tensor_cores));
    tipLine(out, termLabel("gui.chip.tip.l_ray", names.ray), std::to_string(spec.rt_cores));
    tipLine(out, tr("spec.tmu"), std::to_string(spec.texture_units));
    out += std::string("\n") + tr("gui.chip.tip.src_derived");
  } else {
    out += std::string("\n") + tr("gui.chip.tip.no_layout");
  }
  return out;
}

std::string memoryTip(const CardSpec& spec, const ChipOverlay& overlay) {
  std::string out = tr("gui.chip.tip.vram");
  if (spec.vram_type != VramType::unknown) {
    out += std::string("\n") + tr(isHbmType(spec.vram_type) ? "gui.chip.tip.hbm" : "gui.chip.tip.gddr");
    // Anything that is neither the driver nor the reference architecture falls to the plain
    // reference note, so a new VramTypeSource value needs its own branch here if that note does
    // not fit it.
    const char* source = spec.vram_type_source == VramTypeSource::driver           ? "gui.chip.tip.src_read"
                         : spec.vram_type_source == VramTypeSource::reference_arch ? "gui.chip.tip.src_ref_family"
                                                                                   : "gui.chip.tip.src_ref";
    std::string name = vramTypeName(spec.vram_type);
    tipLine(out, tr("gui.chip.tip.l_type"), name.empty() ? "unknown" : name, source);
  }
  if (spec.memory_bytes > 0) tipLine(out, tr("gui.chip.tip.l_size"), memoryGb(spec), "gui.chip.tip.src_read");
  if (spec.hbm_stacks < 1) {
    // The bus is split into 32 bit channels only for cards without HBM stacks and only for widths
    // from 32 to 2047. A 256 bit bus gives 256 / 32 = 8 channels; a width of 0 prints nothing.
    if (spec.bus_width_bits >= 32 && spec.bus_width_bits < 2048) {
      tipLine(out, tr("gui.chip.tip.l_bus"),
              formatted(tr("pdf.unit.bits"), spec.bus_width_bits) + " = " + std::to_string(spec.bus_width_bits / 32) +
                  " \xC3\x97 " + formatted(tr("pdf.unit.bits"), 32.0),
              "gui.chip.tip.src_read");
      out += std::string("\n") + tr("gui.chip.tip.channel");
    }
  } else {
    tipLine(out, tr("gui.chip.tip.l_stacks"), std::to_string(spec.hbm_stacks),
            spec.hbm_stacks_estimated ? "gui.chip.tip.src_estimated" : "gui.chip.tip.src_ref");
  }
  if (!overlay.memory_text.empty()) {
    // The same text is labelled as current during or after a run shown live, and as swept when it
    // comes from a stored result, where only overlay.result is set.
    tipLine(out, tr(overlay.running || overlay.finished ? "gui.chip.tip.now" : "gui.chip.tip.swept"), overlay.memory_text);
  }
  return out;
}

std::string linkTip(const CardSpec& spec) {
  std::string out;
  // Only the presence of host_link_text matters here: it selects the chip-to-chip description, and
  // the PCIe generation and width are then not shown. The NVLink lines below are added in both
  // cases.
  if (spec.host_link_text != nullptr) {
    out = tr("gui.chip.tip.link_c2c");
  } else {
    out = tr("gui.chip.tip.link_pcie");
    // A zero in either field counts as not known, and the tip keeps just its description.
    // Generation 4 and width 16 print as "PCIe 4.0 x16".
    if (spec.pcie_generation != 0 && spec.pcie_width != 0) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "PCIe %u.0 x%u", static_cast<unsigned>(spec.pcie_generation),
                    static_cast<unsigned>(spec.pcie_width));
      tipLine(out, tr("gui.chip.tip.l_link"), buffer, "gui.chip.tip.src_link");
    }
  }
  if (spec.has_nvlink) {
    out += std::string("\n") + tr("gui.chip.tip.nvlink");
    tipLine(out, tr("gui.chip.tip.l_links"), std::to_string(spec.nvlink_count), "gui.chip.tip.src_read");
  }
  return out;
}

std::string zoneDescription(const CardSpec& spec, ChipZone zone, const ChipOverlay& overlay) {
  switch (zone) {
    case ChipZone::Compute: return computeTip(spec);
    case ChipZone::Cache: {
      std::string out = tr("gui.chip.tip.l2");
      if (spec.l2_bytes > 0) {
        // Dividing by 2^20 as a double keeps fractions of a MiB for the format to round.
        tipLine(out, tr("gui.chip.tip.l_size"),
                formatted(tr("gui.chip.tip.mib"), static_cast<double>(spec.l2_bytes) / (1 << 20)), "gui.chip.tip.src_read");
      }
      return out;
    }
    case ChipZone::Memory: return memoryTip(spec, overlay);
    case ChipZone::Link: return linkTip(spec);
    case ChipZone::Codec: return tr("gui.chip.tip.codec");
    case ChipZone::Graphics: {
      std::string out = tr("gui.chip.tip.gfx");
      if (spec.raster_ops > 0) tipLine(out, "ROP", std::to_string(spec.raster_ops), "gui.chip.tip.src_table");
      return out;
    }
    case ChipZone::Power: return tr("gui.chip.tip.vrm");
  }
  return {};
}

}  // namespace

std::string partitionName(const CardSpec& spec) { return spec.vendor == static_cast<int32_t>(Vendor::AMD) ? "XCD" : "GPC"; }

std::string zoneTip(const CardSpec& spec, const ChipOverlay& overlay, ChipZone zone) {
  return zoneDescription(spec, zone, overlay) + zoneStateLines(overlay, zone);
}

// Names the units behind one square of the grid. The square index counts from 0 and the printed
// units from 1. The text ends in a blank line so that a further description can be appended
// directly.
std::string squareTipHead(const CardSpec& spec, int square) {
  if (spec.unit_count <= 0) return {};
  const int per = std::max(1, spec.grid_blocks);
  const long long first = static_cast<long long>(square) * per + 1;
  // The last square may be only partly filled, so its end is capped at the unit count. With 7
  // units at 2 per square, square 0 covers 1 to 2, and square 3 starts at 3 * 2 + 1 = 7 and is
  // capped from 8 to 7, which prints a single number.
  const long long last = std::min<long long>(static_cast<long long>(per) * (square + 1), spec.unit_count);
  std::string out = std::string(blockNames(spec.block_kind).short_name) + " " + std::to_string(first);
  if (first < last) out += "\xE2\x80\x93" + std::to_string(last);
  return out + " / " + std::to_string(spec.unit_count) + "\n" + tr("gui.chip.tip.order") + "\n\n";
}

std::string partitionTip(const CardSpec& spec, const ChipOverlay& overlay, int group) {
  const std::string name = partitionName(spec);
  std::string out = name + " " + std::to_string(group + 1) + " / " + std::to_string(spec.partition_count) + "\n" +
                    tr(spec.vendor == static_cast<int32_t>(Vendor::AMD) ? "gui.chip.tip.xcd" : "gui.chip.tip.gpc");
  tipLine(out, name, std::to_string(spec.partition_count), "gui.chip.tip.src_ref");
  out += std::string("\n") + tr("gui.chip.tip.even_split");
  // The overlay keeps its states per zone, not per partition, so every group shows the state of
  // the whole compute array.
  return out + zoneStateLines(overlay, ChipZone::Compute);
}

std::string dieTip(const CardSpec& spec) {
  std::string out = spec.name.empty() ? std::string() : spec.name + "\n";
  out += tr("gui.chip.tip.die");
  if (!spec.die.empty()) tipLine(out, tr("spec.die"), spec.die, "gui.chip.tip.src_table");
  if (!spec.arch_target.empty()) tipLine(out, tr("spec.arch"), spec.arch_target);
  return out;
}

std::string dieHeading(const CardSpec& spec) {
  if (spec.unit_count <= 0) return {};
  std::string out;
  // The partition count leads only when the card is marked as partitioned: 7 groups and 64 units
  // read "7 × GPC · 64 × SM". Other cards start with the unit count.
  if (spec.partitioned && spec.partition_count > 0) {
    out = std::to_string(spec.partition_count) + " \xC3\x97 " + partitionName(spec) + " \xC2\xB7 ";
  }
  out += std::to_string(spec.unit_count) + " \xC3\x97 " + blockNames(spec.block_kind).short_name;
  if (spec.block_kind == ComputeBlockKind::Wgp) out += " \xC2\xB7 " + std::to_string(2 * spec.unit_count) + " CU";
  return out;
}

std::string squareLegend(const CardSpec& spec) {
  if (spec.grid_blocks < 2 || spec.unit_count <= 0) return {};
  char buffer[160];
  // The translated format must take an int and then a string, in that order.
  std::snprintf(buffer, sizeof buffer, tr("gui.chip.leg_square"), static_cast<int>(spec.grid_blocks),
                blockNames(spec.block_kind).short_name);
  return buffer;
}

}  // namespace xk::gui
