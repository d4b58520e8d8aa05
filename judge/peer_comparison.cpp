#include "judge/peer_comparison.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/metric_value.h"
#include "core/outlier_group.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr double kPeerSigmas = 4.0;
constexpr double kPeerMinPct = 15.0;

const std::set<std::string>& peerMetrics() {
  static const std::set<std::string> names = metricKeysFlagged(&MetricInfo::peer);
  return names;
}

}  // namespace

std::vector<SiblingRow> compareSiblings(const json& document) {
  std::vector<SiblingRow> rows;
  if (!document.is_object()) return rows;
  const auto modules = document.find("modules");
  if (modules == document.end() || !modules->is_array()) return rows;
  const std::set<std::string>& peer = peerMetrics();
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<int32_t, double>>> groups;
  for (const json& module : *modules) {
    if (!module.is_object()) continue;
    const auto name = module.find("module");
    if (name == module.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    const std::string& step = name->get_ref<const std::string&>();
    const auto per_gpu = module.find("per_gpu");
    if (per_gpu == module.end() || !per_gpu->is_array()) continue;
    for (const json& entry : *per_gpu) {
      if (!entry.is_object()) continue;
      const int32_t card = jsonIntOr(entry, "gpu_index", -1);
      if (card < 0) continue;
      const auto metrics = entry.find("metrics");
      if (metrics == entry.end() || !metrics->is_object()) continue;
      for (const auto& [key, value] : metrics->items()) {
        if (!peer.count(key)) continue;
        double number = 0;
        // A non-finite value (possible in CBOR) has no place in a median.
        if (readMetricValue(value, number) && std::isfinite(number)) groups[{step, key}].emplace_back(card, number);
      }
    }
  }
  for (const auto& [key, pairs] : groups) {
    std::vector<std::pair<std::string, double>> values;
    values.reserve(pairs.size());
    for (const auto& [card, value] : pairs) values.emplace_back(std::to_string(card), value);
    const OutlierGroup group = buildOutlierGroup(key.second, values, kPeerSigmas);
    if (!group.comparable) continue;
    for (size_t i = 0; i < group.rows.size(); ++i) {
      const OutlierRow& row = group.rows[i];
      if (!row.outlier || !(std::abs(row.pct_vs_median) >= kPeerMinPct)) continue;
      rows.push_back({key.first, key.second, pairs[i].first, row.value, group.median, row.pct_vs_median,
                      static_cast<int32_t>(pairs.size())});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SiblingRow& a, const SiblingRow& b) {
    if (a.module != b.module) return a.module < b.module;
    if (a.metric != b.metric) return a.metric < b.metric;
    return a.gpu_index < b.gpu_index;
  });
  return rows;
}

}  // namespace xk
