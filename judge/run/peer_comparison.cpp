/*
 * Compares cards within one run: it groups the finite values of peer-marked metrics by step and
 * metric, and reports the cards that stand apart from their group's median. Results come back
 * sorted by step, metric and card.
 */
#include "judge/run/peer_comparison.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/metric_catalog.h"
#include "core/outlier_group.h"
#include "judge/run/run_view.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr double kPeerSigmas = 4.0;
// Both limits must be passed, so a tight group does not report a card for a tiny deviation: an
// outlier 5 percent off the median is dropped.
constexpr double kPeerMinPct = 15.0;

}  // namespace

std::vector<SiblingRow> compareSiblings(const RunView& run) {
  std::vector<SiblingRow> rows;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<int32_t, double>>> groups;
  for (const StepView& module : run.steps) {
    if (!module.is_object || module.module.empty()) continue;
    const std::string& step = module.module;
    for (const EntryView& entry : module.entries) {
      if (!entry.is_object) continue;
      // An entry without a card index becomes -1 and is left out, since a row could not name its
      // card.
      const int32_t card = entry.gpu_index.value_or(-1);
      if (card < 0) continue;
      for (const auto& [id, reading] : entry.metrics.known()) {
        if (!metricInfo(id).peer) continue;
        // A non-finite value (possible in CBOR) has no place in a median.
        if (reading.numeric && std::isfinite(reading.raw)) groups[{step, metricName(id)}].emplace_back(card, reading.raw);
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
      // The card number is taken from pairs by position, so the group's rows must keep the order
      // of the values passed in.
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

std::vector<SiblingRow> compareSiblings(const json& document) { return compareSiblings(readRunView(document)); }

}  // namespace xk
