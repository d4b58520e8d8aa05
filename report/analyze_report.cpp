#include "report/analyze_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "core/metric_catalog.h"
#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr double kThreshold = 4.0;
constexpr double kReportedPercent = 15.0;

const std::unordered_set<std::string>& fleetMetricKeys() {
  static const std::unordered_set<std::string> keys = [] {
    const std::set<std::string> flagged = metricKeysFlagged(&MetricInfo::fleet);
    return std::unordered_set<std::string>(flagged.begin(), flagged.end());
  }();
  return keys;
}

const json* fieldOf(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string textFieldOf(const json& object, const char* name, const char* fallback = "") {
  const json* v = fieldOf(object, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

const json& objectFieldOf(const json& object, const char* name) {
  static const json kEmpty = json::object();
  const json* v = fieldOf(object, name);
  return v && v->is_object() ? *v : kEmpty;
}

std::string profileOf(const json& document) {
  const json& run = objectFieldOf(document, "run");
  std::string profile = textFieldOf(run, "profile");
  double soak = 0;
  if (const json* v = fieldOf(run, "soak_override_s"); v && readMetricValue(*v, soak) && soak > 0 && std::isfinite(soak)) {
    char text[64];
    std::snprintf(text, sizeof text, " --soak %.0f", std::round(soak));
    profile += text;
  }
  return profile;
}

double unitMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The text cut to 63 characters.
std::string cut63(const char* text) { return std::string(text).substr(0, 63); }

}  // namespace

std::string runIdentity(const json& document) {
  std::string id = textFieldOf(objectFieldOf(document, "run"), "run_id");
  if (!id.empty()) return id;
  return textFieldOf(objectFieldOf(document, "integrity"), "hash").substr(0, 16);
}

std::string unitName(const json& gpu, const json& document, size_t gpu_count) {
  for (const char* name : {"uuid", "serial", "card_key"}) {
    std::string v = textFieldOf(gpu, name);
    if (!v.empty()) return v;
  }
  const std::string label = textFieldOf(objectFieldOf(document, "run"), "run_label");
  if (gpu_count < 2 && !label.empty()) return label;
  std::string base = runIdentity(document);
  if (base.empty()) base = label;
  if (base.empty()) base = "unit";
  if (gpu_count < 2) return base;
  return base + "/GPU " + std::to_string(jsonIntOr(gpu, "index", -1));
}

AnalyzeRun gatherAnalyzeRun(const json& document) {
  AnalyzeRun run;
  const json* gpus = fieldOf(document, "gpus");
  const json* modules = fieldOf(document, "modules");
  if (!gpus || !gpus->is_array() || !modules || !modules->is_array()) return run;
  run.counted = true;
  run.os = textFieldOf(objectFieldOf(document, "host"), "os", "unknown");
  run.version = textFieldOf(objectFieldOf(document, "tool"), "version");
  run.profile = profileOf(document);
  std::map<int, int> card_of_index;  // a later card of one index stands for it
  for (const json& gpu : *gpus) {
    if (!gpu.is_object()) continue;
    AnalyzeRun::Card card{textFieldOf(gpu, "model", "unknown"), unitName(gpu, document, gpus->size())};
    const int index = jsonIntOr(gpu, "index", -1);
    auto [at, fresh] = card_of_index.try_emplace(index, int(run.cards.size()));
    if (fresh) {
      run.cards.push_back(std::move(card));
    } else {
      run.cards[std::size_t(at->second)] = std::move(card);
    }
    ++run.gpu_rows;
  }
  for (const json& module : *modules) {
    const std::string name = textFieldOf(module, "module");
    const json* per_gpu = fieldOf(module, "per_gpu");
    if (name.empty() || !per_gpu || !per_gpu->is_array()) continue;
    for (const json& entry : *per_gpu) {
      const json* metrics = fieldOf(entry, "metrics");
      if (!metrics || !metrics->is_object()) continue;
      auto card = card_of_index.find(jsonIntOr(entry, "gpu_index", -1));
      if (card == card_of_index.end()) continue;
      if (carriesInjectionClaim(entry)) {
        ++run.left_out;
        continue;
      }
      for (const auto& [metric, value] : metrics->items()) {
        double v = 0;
        if (!fleetMetricKeys().count(metric) || !readMetricValue(value, v)) continue;
        run.values.push_back({card->second, name + "." + metric, v});
      }
    }
  }
  return run;
}

std::size_t AnalyzeCorpus::KeyHash::operator()(const Key& k) const noexcept {
  const std::hash<std::string> h;
  std::size_t seed = h(std::get<0>(k));
  for (const std::string* part : {&std::get<1>(k), &std::get<2>(k), &std::get<3>(k), &std::get<4>(k)})
    seed = seed * 1099511628211u ^ h(*part);
  return seed;
}

void AnalyzeCorpus::add(const AnalyzeRun& run) {
  if (!run.counted) return;
  ++m_counts.runs;
  m_counts.gpu_rows += run.gpu_rows;
  m_counts.left_out += run.left_out;
  for (const AnalyzeRun::Value& value : run.values) {
    const AnalyzeRun::Card& card = run.cards[std::size_t(value.card)];
    m_values[{run.os, card.model, run.version, run.profile, value.metric}].emplace_back(card.unit, value.value);
  }
}

AnalyzeResult AnalyzeCorpus::finish() const {
  AnalyzeResult result = m_counts;
  // The groups in key order.
  std::vector<const Values::value_type*> groups;
  groups.reserve(m_values.size());
  for (const auto& group : m_values) groups.push_back(&group);
  std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* group_values : groups) {
    const auto& [key, values] = *group_values;
    std::vector<std::string> units;
    std::map<std::string, std::vector<double>> of_unit;
    for (const auto& [unit, v] : values) {
      if (of_unit.find(unit) == of_unit.end()) units.push_back(unit);
      of_unit[unit].push_back(v);
    }
    std::vector<std::pair<std::string, double>> pairs;
    for (const std::string& unit : units) pairs.emplace_back(unit, unitMedian(of_unit[unit]));
    AnalyzeGroup group{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), std::get<4>(key),
                       buildOutlierGroup(std::get<4>(key), pairs, kThreshold)};
    if (!group.stats.comparable) continue;
    for (OutlierRow& row : group.stats.rows) {
      if (row.outlier && std::fabs(row.pct_vs_median) < kReportedPercent && std::fabs(group.stats.median) > 1e-12) {
        row.outlier = false;
        --group.stats.outliers;
      }
    }
    result.groups.push_back(std::move(group));
  }
  return result;
}

AnalyzeResult analyzeRuns(const std::vector<std::string>& texts) {
  AnalyzeCorpus corpus;
  for (const std::string& text : texts) corpus.add(json::parse(text, nullptr, false));
  return corpus.finish();
}

std::string formatAnalyzeReport(const AnalyzeResult& result, int* outliers_printed) {
  std::string text;
  char line[1024];
  std::snprintf(line, sizeof line, "\n== analyze (cross-fleet outliers over %d run.json, %d GPU rows)\n\n", result.runs,
                result.gpu_rows);
  text += line;
  if (result.left_out > 0) {
    std::snprintf(line, sizeof line,
                  "Left out: %d row(s) that ran with a test error switched on -- they say nothing about the card.\n\n",
                  result.left_out);
    text += line;
  }
  int printed = 0;
  for (const AnalyzeGroup& g : result.groups) {
    if (g.stats.outliers <= 0) continue;
    text += "[" + g.os + "/" + g.model + "] " + g.metric + " (version " + (g.version.empty() ? "unknown" : g.version) +
            ", " + (g.profile.empty() ? "no profile" : "profile " + g.profile) + ")";
    std::snprintf(line, sizeof line, " : median %.4g, robust_sigma %.3g, %zu unit(s)\n", g.stats.median,
                  g.stats.robust_sigma, g.stats.rows.size());
    text += line;
    for (const OutlierRow& row : g.stats.rows) {
      if (!row.outlier) continue;
      char deviation[96], spread[96];
      if (std::fabs(g.stats.median) > 1e-12)
        std::snprintf(deviation, sizeof deviation, "%+.1f%% vs median", row.pct_vs_median);
      else
        std::snprintf(deviation, sizeof deviation, "%+.4g vs a zero median", row.value);
      if (g.stats.robust_sigma > 1e-12)
        std::snprintf(spread, sizeof spread, "%.1f robust-sigma", row.score);
      else
        std::snprintf(spread, sizeof spread, "most units share one value");
      std::snprintf(line, sizeof line, "  value %.4g  (%s, %s)\n", row.value, cut63(deviation).c_str(),
                    cut63(spread).c_str());
      text += "    OUTLIER  unit " + row.id + line;
      ++printed;
    }
  }
  const int groups = static_cast<int>(result.groups.size());
  if (groups == 0) {
    text += std::string(tr("cli.analyze.none_comparable")) + "\n";
  } else if (printed == 0) {
    std::snprintf(line, sizeof line,
                  "No outliers across %d comparable (model, version, profile, metric) group(s).\n\nSummary: no "
                  "disagreement between the cards found across %d comparable group(s) -- this is not a card verdict\n",
                  groups, groups);
    text += line;
  } else {
    std::snprintf(line, sizeof line,
                  "\nSummary: %d outlier(s) across %d comparable group(s) -- the cards disagree there; this is not a "
                  "card verdict\n",
                  printed, groups);
    text += line;
  }
  if (outliers_printed) *outliers_printed = printed;
  return text;
}

}  // namespace xk
