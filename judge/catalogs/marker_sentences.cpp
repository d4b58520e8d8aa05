/*
 * Finds the entries that raised markers and words each marker with the figures of the entry that
 * raised it. The lookups by flag rest on raisedMarkerEntries, which scans the whole run on each
 * call, and markerText passes the entry it finds through markerSentence and markerBaseSentence.
 * The JSON overloads build a RunView for each call, so a caller with several questions does better
 * to read the view once and use the others.
 */
#include "judge/catalogs/marker_sentences.h"

#include <cstdio>
#include <cstring>

#include "core/texts.h"
#include "judge/catalogs/throttle_clauses.h"

namespace xk {

using nlohmann::json;

namespace {

constexpr const char* kWattsKey = "marker.power_cap_below_verdict.watts";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The watts format comes from the language table, whose loader only takes a translation whose
// conversions match the English "%.0f ... %.0f".
std::string fillWatts(const char* format, double enforced, double factory) {
  // A longer text is cut to 511 characters and still returned; only a formatting error gives the
  // empty string, which sends the caller back to the plain text.
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, format, enforced, factory);
  return n < 0 ? std::string() : std::string(buffer);
}
#pragma GCC diagnostic pop

}  // namespace

RaisedMarkers raisedMarkerEntries(const RunView& run) {
  RaisedMarkers raised;
  for (const StepView& module : run.steps) {
    if (!module.is_object) continue;
    for (const EntryView& entry : module.entries) {
      if (!entry.is_object) continue;
      for (const MarkerRule& row : markerTable()) {
        // emplace leaves an existing key alone, which is what keeps the first entry for each flag;
        // assigning would keep the last.
        if (markerRaised(row, entry.metrics)) raised.emplace(row.flag, &entry);
      }
    }
  }
  return raised;
}

std::set<std::string> raisedMarkerFlags(const RunView& run) {
  std::set<std::string> flags;
  for (const auto& [flag, entry] : raisedMarkerEntries(run)) flags.insert(flag);
  return flags;
}

// The temporary view lives until the call returns, and the result holds copied strings, so no
// pointer into the view escapes.
std::set<std::string> raisedMarkerFlags(const json& document) { return raisedMarkerFlags(readRunView(document)); }

std::string markerBaseSentence(const MarkerRule& row, const EntryMetrics& metrics) {
  if (std::strcmp(row.flag, "power_cap_below_verdict_flag") == 0) {
    const double enforced = metrics.number(metric::power_limit_w);
    const double factory = metrics.number(metric::power_limit_default_w);
    const char* format = tr(kWattsKey);
    // A text equal to its own key counts as missing and must not be used as a format.
    if (enforced > 0 && factory > 0 && std::strcmp(format, kWattsKey) != 0) {
      std::string filled = fillWatts(format, enforced, factory);
      if (!filled.empty()) return filled;
    }
  }
  return tr(row.text_key);
}

std::string markerSentence(const MarkerRule& row, const EntryView& entry) {
  const EntryMetrics& metrics = entry.metrics;
  const std::string base = markerBaseSentence(row, metrics);
  if (std::strcmp(row.flag, "hotspot_window_power_target_miss_flag") == 0) {
    // The two heat-window markers treat the throttle clause differently: this one adds it only
    // when valid throttle keys are found, while window_under_powered_flag adds it only when the
    // window keys are absent.
    if (selectThrottleFracKeys(metrics).valid) return base + throttleClause(metrics, true) + violationClause(metrics);
    return base + violationClause(metrics);
  }
  if (std::strcmp(row.flag, "window_under_powered_flag") == 0) {
    if (hasWindowKeys(metrics)) return base + violationClause(metrics);
    return base + throttleClause(metrics, false) + violationClause(metrics);
  }
  return base;
}

std::string markerText(const RunView& run, const std::string& flag) {
  const MarkerRule* row = findMarkerRule(flag);
  if (row == nullptr) return {};
  const RaisedMarkers raised = raisedMarkerEntries(run);
  const auto it = raised.find(flag);
  if (it != raised.end()) return markerSentence(*row, *it->second);
  return tr(row->text_key);
}

std::string markerText(const json& document, const std::string& flag) {
  return markerText(readRunView(document), flag);
}

int32_t markerGpuIndex(const RunView& run, const std::string& flag) {
  const RaisedMarkers raised = raisedMarkerEntries(run);
  const auto it = raised.find(flag);
  // An unknown flag needs no check of its own: the map holds only flags from the marker table, so
  // the search fails and gives -1.
  return it != raised.end() ? it->second->gpu_index.value_or(-1) : -1;
}

int32_t markerGpuIndex(const json& document, const std::string& flag) {
  return markerGpuIndex(readRunView(document), flag);
}

}  // namespace xk
