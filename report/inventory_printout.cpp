#include "report/inventory_printout.h"

#include <cstdarg>
#include <cstdio>

#include "core/texts.h"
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
  appendf(out, "GPU %d - %s\n", card.ctx.index, p.model.empty() ? "(unidentified)" : p.model.c_str());
  if (!card.ctx.identity_error.empty()) {
    appendf(out, "  %-11s %s\n", tr("cli.discover.not_read"), card.ctx.identity_error.c_str());
  }
  std::string arch = p.arch.empty() ? "Unknown" : p.arch;
  if (!p.compute_capability.empty()) {
    std::string sm;
    for (char c : p.compute_capability) {
      if (c != '.') sm += c;
    }
    arch += " (sm_" + sm + ")";
  }
  appendf(out, "  arch        %s\n", arch.c_str());
  if (!p.die.empty()) appendf(out, "  die         %s\n", p.die.c_str());
  if (p.sm_count > 0) appendf(out, "  sm count    %d\n", p.sm_count);
  if (p.cuda_cores != 0) {
    appendf(out, "  units       %u shader / %u tensor / %u RT / %u TMU", p.cuda_cores, p.tensor_cores, p.rt_cores,
            p.tmu_count);
    if (p.rop_count != 0) appendf(out, " / %u ROP", p.rop_count);
    out += "\n";
  }
  std::string bus = p.mem_bus_bits != 0 ? ", " + std::to_string(p.mem_bus_bits) + "-bit" : "";
  if (card.ctx.memory.total_bytes != 0) {
    appendf(out, "  memory      %llu MiB%s\n", static_cast<unsigned long long>(card.ctx.memory.total_bytes >> 20),
            bus.c_str());
  } else {
    appendf(out, "  memory      size not reported by the driver%s\n", bus.c_str());
  }
  if (p.l2_cache_bytes != 0) {
    appendf(out, "  l2 cache    %.1f MB\n", static_cast<double>(p.l2_cache_bytes) / (1024.0 * 1024.0));
  }
  if (p.max_mem_mhz != 0) {
    appendf(out, "  boost clk   %u MHz core / %u MHz mem (max)\n", p.max_graphics_mhz, p.max_mem_mhz);
  } else if (p.max_graphics_mhz != 0) {
    appendf(out, "  boost clk   %u MHz core (max)\n", p.max_graphics_mhz);
  }
  if (attachedByNvlinkC2c(p)) {
    appendf(out, "  host link   %s (not PCIe)\n", "NVLink-C2C");
  } else if (card.health.pcie) {
    std::string link = formatPcieLink(*card.health.pcie, " (max)", " now");
    if (!link.empty()) appendf(out, "  pcie        %s\n", link.c_str());
  }
  if (card.health.nvlink) {
    const NvLinkReading& nv = *card.health.nvlink;
    appendf(out, "  nvlink      v%u, %u link(s), %u active", nv.version, nv.link_count, nv.active_links);
    if (nv.recovery_state == kCollected) {
      appendf(out, "  (%llu lifetime retrain(s) over ", static_cast<unsigned long long>(nv.recovery_total));
      if (nv.link_count != 0 && nv.recovery_links >= nv.link_count) {
        appendf(out, "all %u links)", nv.link_count);
      } else {
        appendf(out, "%u of %u links -- a lower bound)", nv.recovery_links, nv.link_count);
      }
    }
    out += "\n";
  }
  if (!p.board_subvendor.empty()) {
    appendf(out, "  board       %s  (subsystem 0x%08x)\n", p.board_subvendor.c_str(), p.pci_subsystem_id);
  } else if (p.pci_subsystem_id != 0) {
    appendf(out, "  board       %s  (subsystem 0x%08x)\n", "(unknown vendor)", p.pci_subsystem_id);
  }
  if (!p.vbios_version.empty()) appendf(out, "  vbios       %s\n", p.vbios_version.c_str());
  if (!p.uuid.empty()) appendf(out, "  uuid        %s\n", p.uuid.c_str());
  if (!p.pci_bus_id.empty()) appendf(out, "  pci         %s  (device id 0x%08x)\n", p.pci_bus_id.c_str(), p.pci_device_id);
  if (card.ctx.telemetry) out += formatLiveLine(*card.ctx.telemetry);
  out += formatCapabilities(card.capabilities);
  if (p.vendor == Vendor::AMD) {
    out +=
        "  note        AMD on Windows: live power / temp / hotspot / clocks / fan / voltage / util come\n"
        "              from ADLX (the Adrenalin driver); ECC / RMA health counters are Linux-only.\n"
        "              Compute-correctness checks run here.\n";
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
  std::string out = "\n== discover\n   what accelerators are present and which fields we can read\n";
  const HostInfo& host = inventory.host;
  if (!host.nvml_version.empty() || !host.driver_version.empty()) {
    appendf(out, "NVML %s | driver %s\n", orQuestion(host.nvml_version), orQuestion(host.driver_version));
  }
  appendf(out, "%zu accelerator(s)\n\n", inventory.gpus.size());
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
  std::string out = "  capabilities:\n";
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
  if (temperature.state == kCollected) appendf(out, "  temp        %.0f C\n", temperature.value);
  PowerReading power = telemetry.power();
  if (power.state == kCollected) {
    appendf(out, "  power       %.1f W draw", power.power_w);
    if (power.enforced_limit_state == kCollected) appendf(out, " / %.1f W limit", power.enforced_limit_w);
    out += "\n";
  }
  out += superchipModuleLine(telemetry.modulePower());
  ClockReading clocks = telemetry.clocks();
  if (clocks.state == kCollected) {
    appendf(out, "  clocks      gfx %u MHz", clocks.graphics_mhz);
    if (clocks.sm_state == kCollected) appendf(out, "  sm %u MHz", clocks.sm_mhz);
    if (clocks.memory_state == kCollected) appendf(out, "  mem %u MHz", clocks.memory_mhz);
    out += "\n";
  }
  UtilizationReading utilization = telemetry.utilization();
  if (utilization.state == kCollected) {
    appendf(out, "  util        gpu %u%%", utilization.gpu_pct);
    if (utilization.memory_state == kCollected) {
      appendf(out, "  mem %u%%", utilization.memory_pct);
    } else {
      out += "  mem n/a";
    }
    out += "\n";
  }
  return out;
}

std::string superchipModuleLine(const ModulePowerReading& reading) {
  if (reading.state != kCollected) return "";
  std::string out;
  appendf(out, "  module      %.1f W draw", reading.average_w.value);
  if (reading.current_limit_w.state == kCollected) appendf(out, " / %.1f W limit", reading.current_limit_w.value);
  out += "  (one module: this GPU, any other GPU of its superchip and the CPU)\n";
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
