#include "records/gpu_record.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/sha256.h"
#include "core/vram_type_name.h"
#include "hal/reference_data.h"
#include "hal/sim/sim_runtime.h"
#include "records/health_blocks.h"

namespace xk {

using nlohmann::json;

namespace {

const ReferenceData& referenceData() { return sharedReferenceData(); }

std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

// A health block with its post-run reading under "after".
template <typename Reading, typename Builder>
void putHealth(json& record, const char* key, const std::optional<Reading>& before,
               const std::optional<Reading>& after, Builder build) {
  if (!before) return;
  json block = build(*before);
  if (after) block["after"] = build(*after);
  record[key] = std::move(block);
}

void putIdentity(json& o, const GpuInfo& card, bool redact) {
  const DeviceProps& p = card.ctx.props;
  o["index"] = card.ctx.index;
  // The runtime's number for the card, written when it is not the card's index: -2 for a card the
  // runtime cannot use (a device list hides it, or it does not support the card).
  const int32_t runtime = card.ctx.runtime_index;
  if (runtime == kRuntimeIndexUnusable || (runtime >= 0 && runtime != card.ctx.index)) o["runtime_index"] = runtime;
  o["vendor"] = vendorName(p.vendor);
  o["model"] = p.model;
  if (!card.ctx.identity_error.empty()) o["identity_error"] = card.ctx.identity_error;
  if (!redact && !p.uuid.empty()) o["uuid"] = p.uuid;
  if (!redact && !p.serial.empty()) o["serial"] = p.serial;
  CardKey key = pickCardKey(p.uuid, p.serial, redact);
  if (!key.key.empty()) {
    o["card_key"] = key.key;
    o["card_key_source"] = key.source;
  }
  o["pci_bus_id"] = p.pci_bus_id;
  o["pci_device_id"] = hex32(p.pci_device_id);
  if (p.pci_subsystem_id != 0) o["pci_subsystem_id"] = hex32(p.pci_subsystem_id);
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  text("board_subvendor", p.board_subvendor);
  text("vbios_version", p.vbios_version);
  text("board_part_number", p.board_part_number);
  text("inforom_version", p.inforom_version);
  text("brand", p.brand);
}

void putDeviceFacts(json& o, const GpuInfo& card) {
  const DeviceProps& p = card.ctx.props;
  const MemoryInfo& memory = card.ctx.memory;
  o["arch"] = p.arch;
  o["compute_capability"] = p.compute_capability;
  o["sm_count"] = p.sm_count;
  if (!p.die.empty()) o["die"] = p.die;
  auto nonzero = [&](const char* k, uint64_t v) {
    if (v != 0) o[k] = v;
  };
  nonzero("cuda_cores", p.cuda_cores);
  if (p.tensor_cores != 0 || p.unit_counts_known) o["tensor_cores"] = p.tensor_cores;
  if (p.rt_cores != 0 || p.unit_counts_known) o["rt_cores"] = p.rt_cores;
  nonzero("tmu_count", p.tmu_count);
  nonzero("rop_count", p.rop_count);
  nonzero("mem_bus_bits", p.mem_bus_bits);
  nonzero("bar1_bytes", p.bar1_bytes);
  if (std::optional<bool> rebar = recordedResizableBar(p, memory.total_bytes)) o["resizable_bar"] = *rebar;
  nonzero("l2_cache_bytes", p.l2_cache_bytes);
  nonzero("max_graphics_mhz", p.max_graphics_mhz);
  nonzero("max_sm_mhz", p.max_sm_mhz);
  nonzero("max_mem_mhz", p.max_mem_mhz);
  o["vram_bytes"] = memory.total_bytes;
  nonzero("runtime_mem_bytes", p.runtime_mem_bytes);

  json attach = json::object();
  if (p.integrated) attach["integrated"] = *p.integrated;
  if (p.host_native_atomics) attach["host_native_atomics"] = *p.host_native_atomics;
  if (p.pageable_host_page_tables) attach["pageable_host_page_tables"] = *p.pageable_host_page_tables;
  if (p.numa_node && *p.numa_node >= 0) attach["numa_node"] = *p.numa_node;  // -1: the runtime knows no node
  if (!attach.empty()) o["host_attach"] = std::move(attach);
  const char* topology = memoryTopologyName(memoryTopologyOf(p));
  if (topology[0] != '\0') o["memory_topology"] = topology;

  VramTypeSource source = VramTypeSource::unknown;
  VramType type = referenceData().vramTypeOf(p, memory, &source);
  const char* type_name = vramTypeName(type);
  if (type_name[0] != '\0') {
    o["vram_type"] = type_name;
    o["vram_type_source"] = vramTypeSourceName(source);
  }

  if (card.vram_declared) {
    json declared = json::object();
    const DeclaredMemory& d = *card.vram_declared;
    if (d.type_code != 0) {
      declared["type_code"] = d.type_code;
      if (const char* n = declaredMemoryTypeName(d.type_code); n[0] != '\0') declared["type"] = n;
    }
    if (d.vendor_code != -1) {
      declared["vendor_code"] = d.vendor_code;
      if (const char* n = declaredMemoryVendorName(d.vendor_code); n[0] != '\0') declared["vendor"] = n;
    }
    if (!declared.empty()) o["vram_declared"] = std::move(declared);
  }
  if (card.modes && card.modes->hasAny()) {
    const GpuModes& m = *card.modes;
    json modes = json::object();
    if (m.has_compute_mode) modes["compute"] = computeModeName(m.compute_mode);
    if (m.has_persistence) modes["persistence"] = m.persistence;
    if (m.has_mig) modes["mig"] = m.mig;
    if (m.has_mig_pending) modes["mig_pending"] = m.mig_pending;
    o["modes"] = std::move(modes);
  }
}

void putCapabilitiesAndRma(json& o, const GpuInfo& card) {
  json caps = json::object();
  for (const Capability& c : card.capabilities) caps[c.name] = readingStateName(c.state);
  o["capabilities"] = std::move(caps);

  json findings = json::array();
  for (const RasFinding& f : card.rma_findings) {
    findings.push_back({{"code", f.code}, {"detail", f.detail}, {"level", rmaStatusName(f.level)}});
  }
  o["rma"] = {{"status", rmaStatusName(card.rma_status)},
              {"needs_field_diag", card.needs_field_diag},
              {"findings", std::move(findings)}};
}

void putHealthBlocks(json& o, const GpuInfo& card) {
  const GpuHealth& h = card.health;
  if (json pcie = pcieBlockToJson(h); !pcie.is_null()) o["pcie"] = std::move(pcie);
  putHealth(o, "nvlink", h.nvlink, h.nvlink_after, nvlinkToJson);
  if (json ecc = eccToJson(h.ecc_mode, h.ecc, h.ecc_after); !ecc.is_null()) o["ecc"] = std::move(ecc);
  putHealth(o, "remap", h.remap, h.remap_after, rowRemapToJson);
  putHealth(o, "sram_ecc", h.sram_ecc, h.sram_ecc_after, sramEccToJson);
  putHealth(o, "retired_pages", h.retired_pages, h.retired_pages_after, retiredPagesToJson);
  if (h.recovery_action) o["recovery_action"] = recoveryActionName(*h.recovery_action);
  if (h.repair_pending) {
    o["repair_pending"] = {{"channel", h.repair_pending->channel_repair_pending},
                           {"tpc", h.repair_pending->tpc_repair_pending}};
  }
  if (h.recent_xids || h.xid_log) {
    json xids = json::object();
    if (h.recent_xids) {
      json list = json::array();
      for (const XidEvent& e : *h.recent_xids) {
        json item = {{"code", static_cast<uint32_t>(e.xid)}};
        if (e.timestamp_ms != 0) item["timestamp_ms"] = e.timestamp_ms;
        list.push_back(std::move(item));
      }
      xids["nvml_event"] = std::move(list);
    }
    if (h.xid_log) {
      json list = json::array();
      for (const XidLogEvent& e : *h.xid_log) {
        json item = {{"code", static_cast<uint32_t>(e.code)}};
        if (e.uptime_s >= 0 && std::isfinite(e.uptime_s)) item["uptime_s"] = e.uptime_s;
        if (e.dram) {
          json dram = {{"partition", e.dram->partition}};
          if (e.dram->subpartition >= 0) dram["subpartition"] = e.dram->subpartition;
          if (e.dram->phys_addr) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(*e.dram->phys_addr));
            dram["phys_addr"] = buf;
          }
          item["dram"] = std::move(dram);
        }
        list.push_back(std::move(item));
      }
      xids["kernel_log"] = std::move(list);
    }
    o["xids"] = std::move(xids);
  }
}

void putIdle(json& o, const GpuInfo& card) {
  json idle = json::object();
  auto put = [&](const char* key, const LiveValue& v) {
    if (v && std::isfinite(*v)) idle[key] = *v;
  };
  put("temp_c", card.temp_c);
  put("power_w", card.power_w);
  put("util_pct", card.util_pct);
  put("fan_pct", card.fan_pct);
  put("power_limit_w", card.power_limit_w);
  put("hotspot_c", card.hotspot_c);
  put("mem_temp_c", card.mem_temp_c);
  put("sm_mhz", card.sm_mhz);
  put("mem_mhz", card.mem_mhz);
  put("vddc_mv", card.vddc_mv);
  put("fan_rpm", card.fan_rpm);
  if (card.power_rejected_w && std::isfinite(*card.power_rejected_w)) {
    idle["power_rejected_w"] = *card.power_rejected_w;
    if (card.power_rejected_reason != nullptr) idle["power_rejected_reason"] = card.power_rejected_reason;
  }
  if (!idle.empty()) o["idle"] = std::move(idle);
}

}  // namespace

std::string trimSpaces(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool isUsableIdentity(std::string_view id) {
  static const std::set<std::string> kPlaceholders = {
      "", "n/a", "[n/a]", "na", "none", "null", "unknown", "0", "not available", "notavailable"};
  std::string t = trimSpaces(id);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kPlaceholders.count(t) != 0 || t.size() < 8) return false;
  std::set<char> distinct;
  for (char c : t)
    if (c != '-') distinct.insert(c);
  return distinct.size() >= 3;
}

CardKey cardKey(const std::string& source, std::string_view id) {
  return {sha256Hex("vigorant-card-v1\n" + source + ":" + trimSpaces(id)), source};
}

CardKey pickCardKey(std::string_view uuid, std::string_view serial, bool redact) {
  if (isUsableIdentity(uuid)) return cardKey("uuid", uuid);
  if (!redact && isUsableIdentity(serial)) return cardKey("serial", serial);
  return {};
}

json inventoryToJson(const GpuInfo& card, bool redact) {
  json o = json::object();
  putIdentity(o, card, redact);
  putDeviceFacts(o, card);
  putCapabilitiesAndRma(o, card);
  putHealthBlocks(o, card);
  putIdle(o, card);
  // A record of a simulated card must never pass for hardware evidence, whatever its model name says.
  if (simGpusRequested()) o["simulated"] = true;
  return o;
}

}  // namespace xk
