#include "records/health_blocks.h"

#include <cstring>

namespace xk {

using nlohmann::json;

namespace {

bool collected(ReadingState state) { return state == ReadingState::collected; }

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

json pcieLinkToJson(const PcieLinkReading& link) {
  json o = json::object();
  if (collected(link.current_gen_state)) o["link_gen"] = link.current_gen;
  if (link.max_gen != 0) o["link_gen_max"] = link.max_gen;
  if (collected(link.current_width_state)) o["link_width"] = link.current_width;
  if (link.max_width != 0) o["link_width_max"] = link.max_width;
  for (std::size_t i = 0; i < kPcieCounterCount; ++i) {
    if (link.counter_mask & (1u << i)) o[kPcieCounterNames[i]] = link.counters[i];
  }
  if (link.counter_mask & kPcieUnsupportedRequestsBit) o["unsupported_requests"] = link.unsupported_requests;
  if (link.counter_mask & kPcieLcrcErrorsBit) o["lcrc_errors"] = link.lcrc_errors;
  if (!link.lane_errors.empty()) o["lane_errors"] = link.lane_errors;
  return o;
}

json pcieAerToJson(const KernelAerCounters& aer) {
  const char* source = kernelAerSourceName(aer.source);
  if (std::strcmp(source, "unknown") == 0) source = "host_unknown";
  bool counted = aer.source == KernelAerSource::counted;
  json o = {{"source", source}};
  auto put = [&](const char* key, const std::optional<uint64_t>& count) {
    if (count && (counted || *count != 0)) o[key] = *count;
  };
  put("correctable", aer.correctable);
  put("non_fatal", aer.non_fatal);
  put("fatal", aer.fatal);
  return o;
}

json nvlinkToJson(const NvLinkReading& nvlink) {
  json o = {{"links_total", nvlink.link_count}, {"links_active", nvlink.active_links}};
  if (nvlink.version != 0) o["version"] = nvlink.version;
  json counted_links = json::object();
  auto total = [&](const char* key, const char* short_key, ReadingState state, uint64_t value, uint32_t links) {
    if (!collected(state)) return;
    o[key] = value;
    counted_links[short_key] = links;
  };
  total("replay_errors", "replay", nvlink.replay_state, nvlink.replay_total, nvlink.replay_links);
  total("recovery_errors", "recovery", nvlink.recovery_state, nvlink.recovery_total, nvlink.recovery_links);
  total("crc_errors", "crc", nvlink.crc_state, nvlink.crc_total, nvlink.crc_links);
  total("ecc_errors", "ecc", nvlink.ecc_state, nvlink.ecc_total, nvlink.ecc_links);
  if (!counted_links.empty()) o["counted_links"] = std::move(counted_links);
  if (!nvlink.links.empty()) {
    json links = json::array();
    for (const NvLinkEntry& e : nvlink.links) {
      json l = {{"index", e.link}, {"active", e.active}};
      if (collected(e.replay_state)) l["replay_errors"] = e.replay;
      if (collected(e.recovery_state)) l["recovery_errors"] = e.recovery;
      if (collected(e.crc_state)) l["crc_errors"] = e.crc;
      if (collected(e.ecc_state)) l["ecc_errors"] = e.ecc;
      if (!e.remote_bus_id.empty()) l["remote_pci"] = e.remote_bus_id;
      links.push_back(std::move(l));
    }
    o["links"] = std::move(links);
  }
  return o;
}

json rowRemapToJson(const RowRemapReading& remap) {
  json o = {{"corrected", remap.correctable_rows},
            {"uncorrected", remap.uncorrectable_rows},
            {"pending", remap.pending},
            {"failure", remap.failure_occurred}};
  if (collected(remap.histogram_state)) {
    o["banks"] = {{"max", remap.histogram[0]},
                  {"high", remap.histogram[1]},
                  {"partial", remap.histogram[2]},
                  {"low", remap.histogram[3]},
                  {"none", remap.histogram[4]}};
  }
  return o;
}

json sramEccToJson(const SramEccReading& sram) {
  return {{"volatile_uncorrected", sram.volatile_uncorrectable},
          {"aggregate_uncorrected", sram.aggregate_uncorrectable},
          {"threshold_exceeded", sram.threshold_exceeded}};
}

json retiredPagesToJson(const RetiredPagesReading& pages) {
  json o = json::object();
  if (pages.retirement_counts) {
    o["single_bit"] = pages.single_bit;
    if (collected(pages.double_bit_state)) o["double_bit"] = pages.double_bit;
    if (collected(pages.pending_state)) o["pending"] = pages.pending;
  } else {
    o["reserved"] = pages.reserved;
    o["pending_pages"] = pages.pending_pages;
    o["unreservable"] = pages.unreservable;
    o["pending"] = pages.pending;
    if (pages.has_threshold) o["threshold"] = pages.threshold;
  }
  return o;
}

json eccToJson(const std::optional<EccMode>& mode, const std::optional<EccCounters>& before,
               const std::optional<EccCounters>& after) {
  if (!mode && !before) return nullptr;
  json o = json::object();
  if (mode) {
    o["mode"] = onOff(mode->enabled);
    if (mode->change_pending) o["pending_mode"] = onOff(mode->pending_enabled);
  }
  if (before) {
    o["volatile_corrected"] = before->volatile_corrected;
    if (collected(before->volatile_uncorrected_state)) o["volatile_uncorrected"] = before->volatile_uncorrected;
    bool aggregate = collected(before->aggregate_state);
    if (aggregate) {
      o["aggregate_corrected"] = before->aggregate_corrected;
      o["aggregate_uncorrected"] = before->aggregate_uncorrected;
    }
    o["counters_scope"] = aggregate ? "aggregate" : "volatile";
    if (after) {
      EccDelta delta = eccDuringRun(*before, *after);
      if (delta.valid) {
        o["during_run"] = {{"corrected", delta.corrected},
                           {"uncorrected", delta.uncorrected},
                           {"counters_scope", delta.aggregate ? "aggregate" : "volatile"}};
      }
    }
  }
  return o;
}

json pcieBlockToJson(const GpuHealth& health) {
  if (!health.pcie && !health.kernel_aer) return nullptr;
  json o = health.pcie ? pcieLinkToJson(*health.pcie) : json::object();
  json after = json::object();
  if (health.pcie && health.pcie_after) after = pcieLinkToJson(*health.pcie_after);
  if (health.kernel_aer) {
    o["kernel_aer"] = pcieAerToJson(*health.kernel_aer);
    if (health.kernel_aer_after) after["kernel_aer"] = pcieAerToJson(*health.kernel_aer_after);
  }
  bool has_after = (health.pcie && health.pcie_after) || (health.kernel_aer && health.kernel_aer_after);
  if (has_after) o["after"] = std::move(after);
  return o;
}

}  // namespace xk
