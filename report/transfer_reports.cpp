/*
 * Prints the results of the bandwidth, interconnect and all-reduce checks on standard output. Each
 * printer walks the card results in stored order, writes a header and then turns metrics into
 * labelled lines. Whether a metric is present often decides if its line appears, so a measured
 * zero is still shown while an absent value is left out or named as not read. The interconnect and
 * all-reduce printers collect a card's lines in one string before writing it; p2pSummaryText
 * supplies the peer part.
 */
#include "report/transfer_reports.h"

#include <cmath>
#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"

namespace xk {

namespace {

std::string wholeText(std::optional<double> value, double (*to_whole)(double)) {
  if (!value) return tr("cli.discover.not_read");
  // Large enough for any finite double: the largest has 309 integer digits, plus a sign and the
  // terminator.
  char text[400];
  // Rounding -0.4 gives negative zero; adding 0.0 turns it into plain zero.
  std::snprintf(text, sizeof text, "%.0f", to_whole(*value) + 0.0);  // never "-0"
  return text;
}

bool onAppleCard(const Inventory& inventory, int32_t gpu_index) {
  const GpuInfo* card = cardOfIndex(inventory, gpu_index);
  // A card missing from the inventory counts as not Apple, so its host transfer rates are printed.
  return card != nullptr && card->ctx.props.vendor == Vendor::APPLE;
}

// The copy call of the card's runtime.
const char* copyCallOf(const Inventory& inventory, int32_t gpu_index) {
  const GpuInfo* card = cardOfIndex(inventory, gpu_index);
  // Cards not in the inventory, and vendors other than Apple and AMD, get the CUDA name.
  const Vendor vendor = card != nullptr ? card->ctx.props.vendor : Vendor::NVIDIA;
  return vendor == Vendor::APPLE ? "Metal blit" : vendor == Vendor::AMD ? "hipMemcpyAsync" : "cudaMemcpyAsync";
}

}  // namespace

std::string roundedMetricText(const GpuModuleResult& result, const std::string& name) {
  // Halves round away from zero: 2.5 is shown as 3.
  return wholeText(findMetricValue(result, name), [](double v) { return std::round(v); });
}

std::string truncatedMetricText(const GpuModuleResult& result, const std::string& name) {
  // Cuts the fraction off instead of rounding: 2.9 is shown as 2.
  return wholeText(findMetricValue(result, name), [](double v) { return std::trunc(v); });
}

void printBandwidthResult(const ModuleResult& result, const Inventory& inventory) {
  constexpr int32_t kLabelColumns = 26;
  double buffer_mib = 0;
  for (const GpuModuleResult& g : result.per_gpu) {
    if (auto bytes = findMetricValue(g, metric::buffer_bytes)) {
      // Bytes to MiB: 268435456 becomes 256. The first card that reports a size supplies it for
      // the one setup line above all cards; without any, the size stays 0 and the line is left
      // out.
      buffer_mib = *bytes * 0x1p-20;
      break;
    }
  }
  if (buffer_mib > 0) {
    const char* call = result.per_gpu.empty() ? "cudaMemcpyAsync" : copyCallOf(inventory, result.per_gpu.front().gpu_index);
    std::printf(tr("check.bandwidth.setup"), buffer_mib, call);
    std::printf("\n");
  }
  // Takes a label key, not finished text. A rate the card does not report is printed as 0.0.
  const auto rate = [&](const char* label, const GpuModuleResult& g, uint16_t id) {
    std::printf("  %s ", columnLabel(label, kLabelColumns).c_str());
    std::printf("%6.1f %s\n", metricValueOrZero(g, id), tr("check.unit.gbps"));
  };
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    // A card without metrics still gets its header and, below, its evidence text.
    if (!g.metrics.empty()) {
      // Apple cards show only the on-device rate, without the two host directions.
      if (!onAppleCard(inventory, g.gpu_index)) {
        rate("check.bandwidth.host_to_device", g, metric::host_to_device_gbps_median);
        rate("check.bandwidth.device_to_host", g, metric::device_to_host_gbps_median);
      }
      rate("check.bandwidth.on_device", g, metric::device_to_device_gbps_median);
      if (auto words = findMetricValue(g, metric::bandwidth_copy_words_compared_count)) {
        std::printf("  %s ", columnLabel("check.bandwidth.round_trip", kLabelColumns).c_str());
        // Both counts are passed as doubles, so the text in every language needs floating-point
        // conversions here.
        std::printf(tr("check.words_wrong"), metricValueOrZero(g, metric::bandwidth_copy_mismatches_count),
                    *words);
        std::printf("\n");
      }
    }
    if (!g.evidence.empty()) std::printf("  %s\n", g.evidence.c_str());
  }
}

std::string p2pSummaryText(const GpuModuleResult& result) {
  // Counts are stored as doubles and cut to int for the comparisons and integer conversions below;
  // a missing count reads as 0.
  const auto whole = [&](uint16_t id) { return truncatedInt(metricValueOrZero(result, id)); };
  const int peers = whole(metric::p2p_peers_count);
  const int over_budget = whole(metric::p2p_peers_over_budget_count);
  const int failed = whole(metric::p2p_peers_failed_count);
  std::string text;
  const auto floor = findMetricValue(result, metric::p2p_gbps_floor);
  const auto peak = findMetricValue(result, metric::p2p_gbps_peak);
  // The range needs both ends. Without them, "none" is said only if no peer was timed, over budget
  // or failed; with 0 timed and 2 failed, the timed text shows 0 and a later line reports the 2.
  if (floor && peak) {
    text += labelledLine("check.p2p.peers", formatText(tr("check.p2p.range"), peers, *floor, *peak));
  } else if (peers <= 0 && over_budget <= 0 && failed <= 0) {
    text += labelledLine("check.p2p.peers", tr("check.p2p.none"));
  } else {
    text += labelledLine("check.p2p.peers", formatText(tr("check.p2p.timed"), peers));
  }
  if (over_budget > 0) text += labelledLine("check.p2p.not_timed", formatText(tr("check.p2p.over_budget"), over_budget));
  if (failed > 0) text += labelledLine("check.p2p.not_measured", formatText(tr("check.p2p.failed"), failed));
  if (auto words = findMetricValue(result, metric::p2p_copy_words_compared_count)) {
    text += labelledLine("check.p2p.round_trips", formatText(tr("check.words_wrong"),
                                                             metricValueOrZero(result, metric::p2p_copy_mismatches_count),
                                                             *words));
  }
  // Tests presence, not size: a measured delta of 0 still prints its line.
  if (auto faults = findMetricValue(result, metric::p2p_nvlink_fault_delta_count))
    text += labelledLine("check.nvlink.faults", formatText(tr("check.p2p.nvlink_faults"), *faults));
  if (!result.evidence.empty()) text += labelledLine("check.p2p.links", result.evidence);
  return text;
}

void printInterconnectResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    // Without metrics only the header appears; the evidence text is printed through p2pSummaryText
    // and so is skipped as well.
    if (g.metrics.empty()) continue;
    std::string text = labelledLine(
        "check.p2p.on_device", formatText("%8.1f %s", metricValueOrZero(g, metric::device_to_device_gbps_median), tr("check.unit.gbps")));
    text += p2pSummaryText(g);
    const auto whole = [&](uint16_t id) { return truncatedInt(metricValueOrZero(g, id)); };
    const int links = whole(metric::nvlink_links_count);
    // The link line, with its recovery counters, appears only for cards that report at least one
    // NVLink.
    if (links > 0) {
      std::string line = formatText(tr("check.nvlink.links"), links, whole(metric::nvlink_active_count));
      if (auto recovery = findMetricValue(g, metric::nvlink_recovery_events_count))
        line += formatText(tr("check.nvlink.recovery"), *recovery,
                           roundedMetricText(g, metricName(metric::nvlink_replay_corrected_count)).c_str(),
                           roundedMetricText(g, metricName(metric::nvlink_crc_corrected_count)).c_str(),
                           roundedMetricText(g, metricName(metric::nvlink_lane_ecc_corrected_count)).c_str());
      text += "  " + padToColumns("NVLink", kNoteColumns) + " " + line + "\n";
    }
    // Written as raw bytes because the text is already formatted: a percent sign from the evidence
    // must not be read as a conversion.
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // Comes once after all cards, and also when the result holds no card.
  if (result.per_gpu.size() < 2) std::printf("  %s\n", tr("check.p2p.single_gpu"));
}

void printNcclResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    std::string text;
    // The message size marks that an all-reduce ran on this card; without it, only the header and
    // any evidence are printed.
    if (hasMetric(g, metric::allreduce_message_bytes)) {
      std::string rate = tr("check.nccl.busbw_unmeasured");
      const auto bus = findMetricValue(g, metric::allreduce_bus_bandwidth_gbps_mean);
      // The bus rate decides for both rates: if it is absent, the unmeasured text stands even when
      // an algorithm rate exists.
      if (bus)
        rate = formatText(tr("check.nccl.rates"), *bus, metricValueOrZero(g, metric::allreduce_algorithm_bandwidth_gbps_mean));
      std::string check = tr("cli.discover.not_read");
      // The mismatch and changed-input counts mean something only next to the number checked, so
      // without that number the whole part reads as not read.
      if (hasMetric(g, metric::allreduce_checked_count))
        check = formatText(tr("check.nccl.checked"),
                           truncatedMetricText(g, metricName(metric::allreduce_mismatches_count)).c_str(),
                           truncatedMetricText(g, metricName(metric::allreduce_input_changed_count)).c_str(),
                           truncatedMetricText(g, metricName(metric::allreduce_checked_count)).c_str());
      text += "  " + padToColumns("all-reduce", kNoteColumns) + " " +
              formatText(tr("check.nccl.mismatches"), rate.c_str(), check.c_str()) + "\n";
      if (auto wall = findMetricValue(g, metric::allreduce_sustained_s)) {
        std::string floor;
        // The lowest rate is added only when a mean bus rate was measured too.
        if (bus) floor = formatText(tr("check.nccl.floor"), metricValueOrZero(g, metric::allreduce_bus_bandwidth_gbps_floor));
        std::string cut;
        const double timed = metricValueOrZero(g, metric::allreduce_sustained_timed_s);
        const auto asked = findMetricValue(g, metric::allreduce_sustained_asked_s);
        // Says that the run was shorter than requested: 30 s asked and 12.5 s timed names the 30,
        // while equal times add nothing.
        if (asked && *asked > timed) cut = formatText(tr("check.nccl.cut"), *asked);
        text += labelledLine("check.nccl.sustained_label",
                             formatText(tr("check.nccl.sustained"), timed,
                                        metricValueOrZero(g, metric::allreduce_iterations_count), *wall) +
                                 floor + cut);
      }
      if (auto faults = findMetricValue(g, metric::nvlink_fault_delta_count))
        text += labelledLine("check.nvlink.faults", formatText(tr("check.nccl.nvlink_faults"), *faults));
    }
    // Outside the metrics block, so the evidence is shown even for a card without an all-reduce.
    if (!g.evidence.empty()) text += "  " + g.evidence + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

}  // namespace xk
