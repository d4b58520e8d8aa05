#include "report/transfer_reports.h"

#include <cmath>
#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"

namespace xk {

namespace {

std::string wholeText(std::optional<double> value, double (*to_whole)(double)) {
  if (!value) return "not read";
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", to_whole(*value) + 0.0);  // never "-0"
  return text;
}

bool onAppleCard(const Inventory& inventory, int32_t gpu_index) {
  const GpuInfo* card = cardOfIndex(inventory, gpu_index);
  return card != nullptr && card->ctx.props.vendor == Vendor::APPLE;
}

}  // namespace

std::string roundedMetricText(const GpuModuleResult& result, const std::string& name) {
  return wholeText(findMetricValue(result, name), [](double v) { return std::round(v); });
}

std::string truncatedMetricText(const GpuModuleResult& result, const std::string& name) {
  return wholeText(findMetricValue(result, name), [](double v) { return std::trunc(v); });
}

void printBandwidthResult(const ModuleResult& result, const Inventory& inventory) {
  constexpr int32_t kLabelColumns = 26;
  double buffer_mib = 0;
  for (const GpuModuleResult& g : result.per_gpu) {
    if (auto bytes = findMetricValue(g, metric::buffer_bytes)) {
      buffer_mib = *bytes * 0x1p-20;
      break;
    }
  }
  if (buffer_mib > 0) {
    const bool apple = !result.per_gpu.empty() && onAppleCard(inventory, result.per_gpu.front().gpu_index);
    std::printf(tr("check.bandwidth.setup"), buffer_mib, apple ? "Metal blit" : "cudaMemcpyAsync");
    std::printf("\n");
  }
  const auto rate = [&](const char* label, const GpuModuleResult& g, uint16_t id) {
    std::printf("  %s ", columnLabel(label, kLabelColumns).c_str());
    std::printf(tr("check.rate.gbps"), metricValueOrZero(g, id));
    std::printf("\n");
  };
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (!g.metrics.empty()) {
      if (!onAppleCard(inventory, g.gpu_index)) {
        rate("check.bandwidth.host_to_device", g, metric::host_to_device_gbps_median);
        rate("check.bandwidth.device_to_host", g, metric::device_to_host_gbps_median);
      }
      rate("check.bandwidth.on_device", g, metric::device_to_device_gbps_median);
      if (auto words = findMetricValue(g, metric::bandwidth_copy_words_compared_count)) {
        std::printf("  %s ", columnLabel("check.bandwidth.round_trip", kLabelColumns).c_str());
        std::printf(tr("check.words_wrong"), metricValueOrZero(g, metric::bandwidth_copy_mismatches_count),
                    *words);
        std::printf("\n");
      }
    }
    if (!g.evidence.empty()) std::printf("  %s\n", g.evidence.c_str());
  }
}

std::string p2pSummaryText(const GpuModuleResult& result) {
  const auto whole = [&](uint16_t id) { return truncatedInt(metricValueOrZero(result, id)); };
  const int peers = whole(metric::p2p_peers_count);
  const int over_budget = whole(metric::p2p_peers_over_budget_count);
  const int failed = whole(metric::p2p_peers_failed_count);
  std::string text;
  char line[160];
  const auto floor = findMetricValue(result, metric::p2p_gbps_floor);
  const auto peak = findMetricValue(result, metric::p2p_gbps_peak);
  if (floor && peak) {
    std::snprintf(line, sizeof line, "  P2P peers     %d  (%.1f .. %.1f GB/s)\n", peers, *floor, *peak);
    text += line;
  } else if (peers <= 0 && over_budget <= 0 && failed <= 0) {
    text += "  P2P peers     none\n";
  } else {
    std::snprintf(line, sizeof line, "  P2P peers     %d timed\n", peers);
    text += line;
  }
  if (over_budget > 0) {
    std::snprintf(line, sizeof line, "  not timed     %d peer(s): the step's time budget ran out first\n", over_budget);
    text += line;
  }
  if (failed > 0) {
    std::snprintf(line, sizeof line, "  not measured  %d peer(s): the peer-path query, peer access or the copy failed\n",
                  failed);
    text += line;
  }
  if (auto words = findMetricValue(result, metric::p2p_copy_words_compared_count)) {
    std::snprintf(line, sizeof line, "  round trips   %.0f of %.0f words wrong\n",
                  metricValueOrZero(result, metric::p2p_copy_mismatches_count), *words);
    text += line;
  }
  if (auto faults = findMetricValue(result, metric::p2p_nvlink_fault_delta_count)) {
    std::snprintf(line, sizeof line, "  nvlink faults %.0f under the peer copies (recovery only)\n", *faults);
    text += line;
  }
  if (!result.evidence.empty()) text += "  links         " + result.evidence + "\n";
  return text;
}

void printInterconnectResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (g.metrics.empty()) continue;
    std::printf("  D2D (on-dev)  %8.1f GB/s\n", metricValueOrZero(g, metric::device_to_device_gbps_median));
    const std::string peers = p2pSummaryText(g);
    std::fwrite(peers.data(), 1, peers.size(), stdout);
    const auto whole = [&](uint16_t id) { return truncatedInt(metricValueOrZero(g, id)); };
    const int links = whole(metric::nvlink_links_count);
    if (links > 0) {
      std::printf("  NVLink        %d links, %d active", links, whole(metric::nvlink_active_count));
      if (auto recovery = findMetricValue(g, metric::nvlink_recovery_events_count))
        std::printf(", fault: recovery %.0f  (benign: replay %s, crc %s, ecc %s)", *recovery,
                    roundedMetricText(g, metricName(metric::nvlink_replay_corrected_count)).c_str(),
                    roundedMetricText(g, metricName(metric::nvlink_crc_corrected_count)).c_str(),
                    roundedMetricText(g, metricName(metric::nvlink_lane_ecc_corrected_count)).c_str());
      std::printf("\n");
    }
  }
  if (result.per_gpu.size() < 2) std::printf("  single GPU - no P2P fabric to qualify\n");
}

void printNcclResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (hasMetric(g, metric::allreduce_message_bytes)) {
      char rate[96] = "busbw not measured";
      const auto bus = findMetricValue(g, metric::allreduce_bus_bandwidth_gbps_mean);
      if (bus)
        std::snprintf(rate, sizeof rate, "busbw %.1f GB/s  algbw %.1f GB/s", *bus,
                      metricValueOrZero(g, metric::allreduce_algorithm_bandwidth_gbps_mean));
      std::string check = "not read";
      if (hasMetric(g, metric::allreduce_checked_count))
        check = truncatedMetricText(g, metricName(metric::allreduce_mismatches_count)) + ", input changed " +
                truncatedMetricText(g, metricName(metric::allreduce_input_changed_count)) + " in " +
                truncatedMetricText(g, metricName(metric::allreduce_checked_count)) + " all-reduces checked";
      std::printf("  all-reduce    %s  mismatches %s\n", rate, check.c_str());
      if (auto wall = findMetricValue(g, metric::allreduce_sustained_s)) {
        char floor[96] = "";
        if (bus)
          std::snprintf(floor, sizeof floor, ", busbw floor %.1f GB/s",
                        metricValueOrZero(g, metric::allreduce_bus_bandwidth_gbps_floor));
        char cut[96] = "";
        const double timed = metricValueOrZero(g, metric::allreduce_sustained_timed_s);
        const auto asked = findMetricValue(g, metric::allreduce_sustained_asked_s);
        if (asked && *asked > timed)
          std::snprintf(cut, sizeof cut, " -- %.0f s asked, the wall bound cut it", *asked);
        std::printf("  sustained     %.0f s inside %.0f all-reduces (wall %.0f s)%s%s\n", timed,
                    metricValueOrZero(g, metric::allreduce_iterations_count), *wall, floor, cut);
      }
      if (auto faults = findMetricValue(g, metric::nvlink_fault_delta_count))
        std::printf(
            "  nvlink faults %.0f under load (recovery only; replay/crc/ecc are benign corrected DL counters)\n",
            *faults);
    }
    if (!g.evidence.empty()) std::printf("  %s\n", g.evidence.c_str());
  }
}

}  // namespace xk
