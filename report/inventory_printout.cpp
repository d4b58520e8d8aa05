#include "report/inventory_printout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"
#include "judge/stored_assessment.h"
#include "report/rma_signs.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr ReadingState kCollected = ReadingState::collected;

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char stack[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof stack) {
    out.append(stack, static_cast<size_t>(needed));
  } else {
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    out.append(big.data(), static_cast<size_t>(needed));
  }
  va_end(again);
}

const char* orQuestion(const std::string& text) { return text.empty() ? "?" : text.c_str(); }

// "  <label>   " of a card's line: the label in the reader's language, padded to the value column.
std::string label(const char* key) { return "  " + padToColumns(tr(key), 11) + " "; }

// The label and the text wrapped into lines of at most kNoteWidth columns, each continuation line
// starting under the value column.
std::string wrappedUnderValue(const std::string& label_text, const std::string& text) {
  constexpr int32_t kNoteWidth = 100, kValueColumn = 14;
  std::string out = label_text;
  int32_t column = kValueColumn;
  bool first = true;
  for (const WrapWord& w : splitWords(text)) {
    const int32_t space = w.space_before && !first ? 1 : 0;
    if (!first && column + space + w.width > kNoteWidth) {
      out += "\n" + std::string(kValueColumn, ' ');
      column = kValueColumn;
    } else if (space != 0) {
      out += ' ';
      ++column;
    }
    out += w.text;
    column += w.width;
    first = false;
  }
  return out + "\n";
}

// Appends the label and the formatted value (a format of the language table or plain text).
void labelled(std::string& out, const char* key, const std::string& value) { out += label(key) + value + "\n"; }

const char* pcieRate(uint32_t generation) {
  switch (generation) {
    case 1: return "2.5";
    case 2: return "5.0";
    case 3: return "8.0";
    case 4: return "16.0";
    case 5: return "32.0";
  }
  return "?";
}

const json& member(const json& value, const char* key, const json& fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it == value.end() ? fallback : *it;
}

const json& emptyObject() {
  static const json kEmpty = json::object();
  return kEmpty;
}

const json& emptyArray() {
  static const json kEmpty = json::array();
  return kEmpty;
}

// The judged entry of the card of that index, or an empty one when the run holds none.
const StoredCard& storedCardOf(const std::vector<StoredCard>& cards, int32_t index) {
  static const StoredCard kNone;
  for (const StoredCard& card : cards) {
    if (card.written != nullptr && card.gpu_index == index) return card;
  }
  return kNone;
}

void appendCard(std::string& out, const GpuInfo& card, const std::vector<StoredCard>& cards, const json& gpus) {
  const DeviceProps& p = card.ctx.props;
  appendf(out, "GPU %d - %s\n", card.ctx.index, p.model.empty() ? tr("cli.discover.unidentified") : p.model.c_str());
  if (!card.ctx.identity_error.empty()) labelled(out, "cli.discover.not_read", card.ctx.identity_error);
  std::string arch = p.arch.empty() ? tr("cli.discover.arch_unknown") : p.arch;
  if (!p.compute_capability.empty()) {
    std::string sm;
    for (char c : p.compute_capability) {
      if (c != '.') sm += c;
    }
    arch += " (sm_" + sm + ")";
  }
  labelled(out, "cli.discover.arch", arch);
  if (!p.die.empty()) labelled(out, "cli.discover.die", p.die);
  if (p.sm_count > 0) labelled(out, "cli.discover.sm_count", std::to_string(p.sm_count));
  if (p.cuda_cores != 0) {
    std::string units = formatText(tr("cli.discover.units_text"), p.cuda_cores, p.tensor_cores, p.rt_cores, p.tmu_count);
    if (p.rop_count != 0) units += formatText(tr("cli.discover.units_rop"), p.rop_count);
    labelled(out, "cli.discover.units", units);
  }
  std::string bus = p.mem_bus_bits != 0 ? ", " + std::to_string(p.mem_bus_bits) + "-bit" : "";
  if (card.ctx.memory.total_bytes != 0) {
    labelled(out, "cli.discover.memory",
             formatText("%llu MiB", static_cast<unsigned long long>(card.ctx.memory.total_bytes >> 20)) + bus);
  } else {
    labelled(out, "cli.discover.memory", tr("cli.discover.memory_unknown") + bus);
  }
  if (p.l2_cache_bytes != 0) {
    labelled(out, "cli.discover.l2", formatText("%.1f MB", static_cast<double>(p.l2_cache_bytes) / (1024.0 * 1024.0)));
  }
  if (p.max_mem_mhz != 0) {
    labelled(out, "cli.discover.boost", formatText(tr("cli.discover.boost_both"), p.max_graphics_mhz, p.max_mem_mhz));
  } else if (p.max_graphics_mhz != 0) {
    labelled(out, "cli.discover.boost", formatText(tr("cli.discover.boost_core"), p.max_graphics_mhz));
  }
  if (attachedByNvlinkC2c(p)) {
    labelled(out, "cli.discover.host_link", formatText(tr("cli.discover.not_pcie"), "NVLink-C2C"));
  } else if (card.health.pcie) {
    std::string link = formatPcieLink(*card.health.pcie, " (max)", " now");
    if (!link.empty()) labelled(out, "cli.discover.pcie", link);
  }
  if (card.health.nvlink) {
    const NvLinkReading& nv = *card.health.nvlink;
    std::string text = formatText(tr("cli.discover.nvlink_text"), nv.version, nv.link_count, nv.active_links);
    if (nv.recovery_state == kCollected) {
      const std::string retrains = std::to_string(nv.recovery_total);
      if (nv.link_count != 0 && nv.recovery_links >= nv.link_count) {
        text += formatText(tr("cli.discover.retrains_all"), retrains.c_str(), nv.link_count);
      } else {
        text += formatText(tr("cli.discover.retrains_some"), retrains.c_str(), nv.recovery_links, nv.link_count);
      }
    }
    labelled(out, "cli.discover.nvlink", text);
  }
  if (!p.board_subvendor.empty() || p.pci_subsystem_id != 0) {
    const std::string board = p.board_subvendor.empty() ? tr("cli.discover.unknown_vendor") : p.board_subvendor;
    labelled(out, "cli.discover.board", board + formatText(tr("cli.discover.subsystem"), formatText("0x%08x", p.pci_subsystem_id).c_str()));
  }
  if (!p.vbios_version.empty()) labelled(out, "cli.discover.vbios", p.vbios_version);
  if (!p.uuid.empty()) labelled(out, "cli.discover.uuid", p.uuid);
  if (!p.pci_bus_id.empty()) {
    labelled(out, "cli.discover.pci", p.pci_bus_id + formatText(tr("cli.discover.device_id"), formatText("0x%08x", p.pci_device_id).c_str()));
  }
  if (card.ctx.telemetry) out += formatLiveLine(*card.ctx.telemetry);
  out += formatCapabilities(card.capabilities);
  if (p.vendor == Vendor::AMD) {
    out += wrappedUnderValue(label("cli.discover.note"), tr("cli.discover.amd_note"));
  }
  for (const std::string& line : formatRmaSignsOf(storedCardOf(cards, card.ctx.index),
                                                  findByIndex(gpus, "index", card.ctx.index))) {
    out += line + "\n";
  }
  out += "\n";
}

}  // namespace

std::string formatInventory(const Inventory& inventory, const json& document) {
  const std::vector<StoredCard> cards = readStoredAssessment(document).cards;
  const json& gpus = member(document, "gpus", emptyArray());
  std::string out = std::string("\n== discover\n   ") + tr("cli.discover.title") + "\n";
  const HostInfo& host = inventory.host;
  if (!host.nvml_version.empty() || !host.driver_version.empty()) {
    appendf(out, "NVML %s | driver %s\n", orQuestion(host.nvml_version), orQuestion(host.driver_version));
  }
  out += formatText(tr("cli.discover.count"), static_cast<int>(inventory.gpus.size())) + "\n\n";
  for (const GpuInfo& card : inventory.gpus) appendCard(out, card, cards, gpus);
  return out;
}

void printInventory(const Inventory& inventory, const json& document) {
  std::fputs(formatInventory(inventory, document).c_str(), stdout);
}

std::string formatCapabilities(const std::vector<Capability>& capabilities) {
  static const ReadingState kOrder[] = {kCollected,
                                        ReadingState::not_supported,
                                        ReadingState::permission_denied,
                                        ReadingState::unavailable,
                                        ReadingState::stale,
                                        ReadingState::estimated};
  std::string out = std::string("  ") + tr("cli.discover.capabilities") + ":\n";
  for (ReadingState state : kOrder) {
    std::string names;
    for (const Capability& c : capabilities) {
      if (c.state != state) continue;
      if (!names.empty()) names += ' ';
      names += c.name;
    }
    if (!names.empty()) appendf(out, "    %-17s : %s\n", readingStateName(state), names.c_str());
  }
  return out;
}

std::string formatLiveLine(IGpuTelemetry& telemetry) {
  std::string out;
  Reading temperature = telemetry.temperature();
  if (temperature.state == kCollected) labelled(out, "cli.discover.temp", formatText("%.0f C", temperature.value));
  PowerReading power = telemetry.power();
  if (power.state == kCollected) {
    std::string text = formatText(tr("cli.discover.draw"), power.power_w);
    if (power.enforced_limit_state == kCollected) text += formatText(tr("cli.discover.limit"), power.enforced_limit_w);
    labelled(out, "cli.discover.power", text);
  }
  out += superchipModuleLine(telemetry.modulePower());
  ClockReading clocks = telemetry.clocks();
  if (clocks.state == kCollected) {
    std::string text = formatText("gfx %u MHz", clocks.graphics_mhz);
    if (clocks.sm_state == kCollected) text += formatText("  sm %u MHz", clocks.sm_mhz);
    if (clocks.memory_state == kCollected) text += formatText("  mem %u MHz", clocks.memory_mhz);
    labelled(out, "cli.discover.clocks", text);
  }
  UtilizationReading utilization = telemetry.utilization();
  if (utilization.state == kCollected) {
    std::string text = formatText("gpu %u%%", utilization.gpu_pct);
    text += utilization.memory_state == kCollected ? formatText("  mem %u%%", utilization.memory_pct) : "  mem n/a";
    labelled(out, "cli.discover.util", text);
  }
  return out;
}

std::string superchipModuleLine(const ModulePowerReading& reading) {
  if (reading.state != kCollected) return "";
  std::string out;
  std::string text = formatText(tr("cli.discover.draw"), reading.average_w.value);
  if (reading.current_limit_w.state == kCollected) text += formatText(tr("cli.discover.limit"), reading.current_limit_w.value);
  labelled(out, "cli.discover.module", text + "  " + tr("cli.discover.module_note"));
  return out;
}

std::string formatPcieLink(const PcieLinkReading& reading, const char* max_suffix, const char* now_suffix) {
  std::string max_part;
  if (reading.max_gen != 0) appendf(max_part, "v%u", reading.max_gen);
  if (reading.max_width != 0) appendf(max_part, max_part.empty() ? "x%u" : " x%u", reading.max_width);
  std::string now_part;
  if (reading.current_width_state == kCollected) appendf(now_part, "x%u", reading.current_width);
  if (reading.current_gen_state == kCollected) {
    appendf(now_part, now_part.empty() ? "gen%u (%s GT/s%s)" : " gen%u (%s GT/s%s)", reading.current_gen,
            pcieRate(reading.current_gen), now_suffix);
  }
  if (max_part.empty()) return now_part;
  std::string text = max_part + max_suffix;
  if (!now_part.empty()) text += " @ " + now_part;
  return text;
}

bool isJsonTrue(const json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

const json& findByIndex(const json& array, const char* key, int value) {
  if (array.is_array()) {
    for (const json& element : array) {
      if (!element.is_object()) continue;
      auto it = element.find(key);
      if (it == element.end()) continue;
      if (it->is_number_unsigned() && value >= 0 && it->get<uint64_t>() == static_cast<uint64_t>(value)) return element;
      if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() == value) return element;
    }
  }
  return emptyObject();
}

Conformance readConformance(const json& block) {
  if (!isJsonTrue(block, "verified_against_reference")) return Conformance::not_checked;
  auto text = [&block](const char* key) -> std::string {
    auto it = block.find(key);
    return it != block.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (block.contains("conformance")) {
    std::string c = text("conformance");
    if (c == "nothing_compared") return Conformance::nothing_compared;
    if (c == "matches") return Conformance::matches;
    if (c == "differs") return Conformance::differs;
    if (c == "contradicts") return Conformance::contradicts;
    return Conformance::not_checked;
  }
  std::string status = text("status");
  if (status == "suspect") return Conformance::differs;
  if (status == "mismatch") return Conformance::contradicts;
  return Conformance::not_checked;
}

std::string formatAuthenticityLines(const json& document) {
  std::string out;
  if (!document.is_object()) return out;
  const json& blocks = member(member(document, "assessment", emptyObject()), "authenticity", emptyArray());
  if (!blocks.is_array()) return out;
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    Conformance c = readConformance(block);
    const char* key = nullptr;
    switch (c) {
      case Conformance::not_checked: continue;
      case Conformance::matches: key = "spec.fp_authentic"; break;
      case Conformance::differs: key = "spec.fp_suspect"; break;
      case Conformance::contradicts:
        key = isJsonTrue(block, "verdict_capped") ? "spec.fp_suspect" : "spec.fp_mismatch";
        break;
      case Conformance::nothing_compared: key = "spec.fp_not_compared"; break;
    }
    int gpu_index = -1;
    auto it = block.find("gpu_index");
    if (it != block.end() && it->is_number_integer()) gpu_index = it->get<int>();
    appendf(out, "GPU %d %s: %s\n", gpu_index, tr("spec.fingerprint"), tr(key));
  }
  return out;
}

void printAuthenticityLines(const json& document) { std::fputs(formatAuthenticityLines(document).c_str(), stdout); }

}  // namespace xk
