/*
 * Turns what is known of one card into label and value rows, and those into a single journal line.
 * specSheetRows reads the card's properties, its host, its spec and an optional comparison result,
 * and passes the values as text to addSpecRow, which drops the empty ones. Zero counts and clocks
 * become empty strings first, so an unknown figure leaves no row instead of a 0. specSheetLine
 * joins the rows in the order they were added.
 */
#include "gui/model/spec_sheet.h"

#include "core/texts.h"
#include "hal/telemetry/host_info.h"
#include "hal/inventory/inventory.h"
#include "report/inventory_printout.h"

#include <cstdio>

namespace xk::gui {
namespace {

std::string count(uint64_t value) { return value != 0 ? std::to_string(value) : std::string(); }

std::string mhz(uint32_t value) { return value != 0 ? std::to_string(value) + " MHz" : std::string(); }

// Returns a text key, which the caller runs through tr(). A contradiction with verdict_capped set
// is worded like a mere difference, and a value outside the three cases reads as not compared.
const char* conformanceKey(const CardConformance& c) {
  switch (c.conformance) {
    case Conformance::matches: return "spec.fp_authentic";
    case Conformance::differs: return "spec.fp_suspect";
    case Conformance::contradicts: return c.verdict_capped ? "spec.fp_suspect" : "spec.fp_mismatch";
    default: return "spec.fp_not_compared";
  }
}

}  // namespace

void addSpecRow(std::vector<SpecRow>& rows, const std::string& label, const std::string& value) {
  if (!value.empty()) rows.push_back({label, value});
}

std::vector<SpecRow> specSheetRows(const GpuInfo& card, const HostInfo& host, const CardSpec& spec,
                                   const std::optional<CardConformance>& conformance) {
  const DeviceProps& p = card.ctx.props;
  std::vector<SpecRow> rows;
  if (!host.driver_version.empty()) {
    addSpecRow(rows, tr("spec.driver"),
               host.driver_version + (host.nvml_version.empty() ? "" : "  (NVML " + host.nvml_version + ")"));
  }
  std::string arch = p.arch;
  // The leading space depends on what stands before it: arch "Ampere" with capability "8.6" gives
  // "Ampere cc 8.6", an empty arch just "cc 8.6".
  if (!p.compute_capability.empty()) arch += (arch.empty() ? "cc " : " cc ") + p.compute_capability;
  addSpecRow(rows, tr("spec.arch"), arch);
  addSpecRow(rows, tr("spec.die"), p.die);
  // An AMD card's units are compute units, and its unit clock theirs.
  const bool amd = p.vendor == Vendor::AMD;
  addSpecRow(rows, tr(amd ? "spec.cu_count" : "spec.sm_count"), p.sm_count > 0 ? std::to_string(p.sm_count) : "");
  addSpecRow(rows, tr("spec.shader"), count(p.cuda_cores));
  addSpecRow(rows, tr("spec.tensor"), count(p.tensor_cores));
  addSpecRow(rows, tr("spec.rt"), count(p.rt_cores));
  addSpecRow(rows, tr("spec.tmu"), count(p.tmu_count));
  addSpecRow(rows, tr("spec.rop"), count(p.rop_count));
  // Adding 2^29, half a GiB, before the shift rounds to the nearest GiB: 24564 MiB gives 24, where
  // the shift alone would give 23. Less than half a GiB gives 0 and no row.
  const uint64_t gib = (spec.memory_bytes + (1ull << 29)) >> 30;
  if (gib > 0) {
    const std::string type = vramTypeLabel(static_cast<int32_t>(spec.vram_type));
    addSpecRow(rows, tr("spec.vram"), std::to_string(gib) + " GiB" + (type.empty() ? "" : " " + type));
  }
  if (spec.l2_bytes > 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(spec.l2_bytes) / (1 << 20));
    addSpecRow(rows, tr("spec.l2"), buffer);
  }
  if (spec.bus_width_bits != 0) addSpecRow(rows, tr("spec.membus"), std::to_string(spec.bus_width_bits) + "-bit");
  addSpecRow(rows, tr("spec.max_gfx"), mhz(p.max_graphics_mhz));
  addSpecRow(rows, tr(amd ? "spec.max_cu" : "spec.max_sm"), mhz(p.max_sm_mhz));
  addSpecRow(rows, tr("spec.max_mem"), mhz(p.max_mem_mhz));
  // One host link row at most: NVLink-C2C takes the place of the PCIe link, which is shown only
  // when a reading of it exists.
  if (p.vendor == Vendor::NVIDIA && attachedByNvlinkC2c(p)) {
    addSpecRow(rows, tr("spec.host_link"), "NVLink-C2C");
  } else if (card.health.pcie) {
    addSpecRow(rows, "PCIe", formatPcieLink(*card.health.pcie, "", ""));
  }
  if (spec.has_nvlink) addSpecRow(rows, "NVLink", spec.nvlink_count < 1 ? "yes" : std::to_string(spec.nvlink_count) + " links");
  addSpecRow(rows, "PCI", p.pci_bus_id);
  if (!p.board_subvendor.empty() || p.pci_subsystem_id != 0) {
    char buffer[160];
    // The id is padded to eight hex digits, so 0x10de becomes 0x000010de, and a missing name shows
    // as a question mark.
    std::snprintf(buffer, sizeof buffer, "%s (0x%08x)", p.board_subvendor.empty() ? "?" : p.board_subvendor.c_str(),
                  p.pci_subsystem_id);
    addSpecRow(rows, tr("spec.board"), buffer);
  }
  addSpecRow(rows, "VBIOS", p.vbios_version);
  if (conformance && conformance->conformance != Conformance::not_checked) {
    addSpecRow(rows, tr("spec.fingerprint"), tr(conformanceKey(*conformance)));
  }
  addSpecRow(rows, "UUID", p.uuid);  // whole: the card's identity, and the journal line is its record
  addSpecRow(rows, tr("spec.serial"), p.serial);
  return rows;
}

std::string specSheetLine(const std::string& model, const std::vector<SpecRow>& rows) {
  std::string line = std::string(tr("log.gpu")) + ": " + model;
  for (const SpecRow& row : rows) line += " | " + row.label + " " + row.value;
  return line;
}

}  // namespace xk::gui
