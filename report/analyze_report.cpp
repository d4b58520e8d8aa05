/*
 * Pools the metric values of many saved runs and flags the cards whose typical value lies far from
 * that of their peers. gatherRun turns one document, parsed or read in place, into an AnalyzeRun
 * without touching the corpus; AnalyzeCorpus::add then files its values by group and unit.
 * forEachGroup sorts the groups, reduces them in chunks on threads and hands the comparable ones
 * over in order; finish collects them, and the report functions turn them into text. Groups and
 * unit names are numbered as they arrive, so adding must be over before the groups are read.
 */
#include "report/analyze_report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "core/json_fields.h"
#include "core/metric_catalog.h"
#include "core/metric_value.h"
#include "core/run_on_threads.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/catalogs/marker_table.h"

namespace xk {

namespace {

using nlohmann::json;

constexpr double kThreshold = 4.0;
// A second gate after kThreshold: in a group whose cards agree very closely, a tiny difference can
// score high, so reduce also asks for this distance from the median, in percent.
constexpr double kReportedPercent = 15.0;
// Groups reduced between two hand-overs, per thread: enough that the threads rarely wait for the
// largest group of a chunk, few enough that the rows held at once stay small.
constexpr std::size_t kGroupsPerThreadAndChunk = 4;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// What the scan makes of a metric's name: a value it groups (a fleet metric of the catalog), and
// one without which an entry carries no injection claim.
struct MetricRole {
  bool fleet = false;
  bool claim = false;
};

// The table is built once, on the first call, and only read afterwards; other threads wait for
// that build, so documents gathered in parallel share it. One name can hold both roles, since the
// two loops set separate flags of the same entry. A name in neither list gets both flags false.
MetricRole roleOf(std::string_view metric) {
  using Roles = std::unordered_map<std::string, MetricRole, TextHash, std::equal_to<>>;
  static const Roles roles = [] {
    Roles out;
    for (const std::string& name : metricKeysFlagged(&MetricInfo::fleet)) out[name].fleet = true;
    for (const std::string& name : metricsDecidingClaim(LoadClaim::injected)) out[name].claim = true;
    return out;
  }();
  const auto it = roles.find(metric);
  return it == roles.end() ? MetricRole{} : it->second;
}

// A JSON value seen through the same few reads as a document read in place, so that one gathering
// serves both.
class JsonNode {
 public:
  // An empty node stands for a missing member. Every read but value() accepts one, so lookups can
  // be chained without a test between them. The node only points into the document, which must
  // outlive it and any text() taken from it.
  JsonNode() = default;
  explicit JsonNode(const json* value) : m_value(value) {}

  explicit operator bool() const { return m_value != nullptr; }
  bool isObject() const { return m_value && m_value->is_object(); }
  bool isArray() const { return m_value && m_value->is_array(); }
  bool isString() const { return m_value && m_value->is_string(); }
  bool isNumber() const { return m_value && m_value->is_number(); }
  std::string_view text() const { return isString() ? std::string_view(m_value->get_ref<const std::string&>()) : ""; }
  double number() const { return isNumber() ? m_value->get<double>() : 0; }
  std::size_t size() const { return isArray() || isObject() ? m_value->size() : 0; }
  JsonNode find(const char* key) const {
    if (!isObject()) return JsonNode();
    const auto it = m_value->find(key);
    return it == m_value->end() ? JsonNode() : JsonNode(&*it);
  }
  template <typename F>
  void forEachElement(F&& f) const {
    if (isArray())
      for (const json& element : *m_value) f(JsonNode(&element));
  }
  template <typename F>
  void forEachMember(F&& f) const {
    if (isObject())
      for (const auto& [key, value] : m_value->items()) f(std::string_view(key), JsonNode(&value));
  }
  // Needs a non-empty node, as it dereferences the pointer unchecked; intFieldOr calls it only
  // after isNumber() has held.
  const json& value() const { return *m_value; }

 private:
  const json* m_value = nullptr;
};

using ViewNode = CborDocumentView::Value;

// may_claim: whether the entry's metrics hold one that roleOf marks for the claim.
bool carriesInjectionClaimOf(const JsonNode& entry, bool) { return carriesInjectionClaim(entry.value()); }

// The claim weighs only the entry's metrics, and only when one of them could raise it; the rare
// entry that holds one is weighed as its JSON value.
bool carriesInjectionClaimOf(const ViewNode& entry, bool may_claim) {
  return may_claim && carriesInjectionClaim(json{{"metrics", entry.find("metrics").toJson()}});
}

template <typename Node>
std::string textFieldOf(const Node& object, const char* name, const char* fallback = "") {
  const Node v = object.find(name);
  return v.isString() ? std::string(v.text()) : fallback;
}

// readMetricValue: a number, or an object whose "v" is one.
template <typename Node>
bool metricValueOf(const Node& value, double& out) {
  // A bare number is used as it is, anything else is asked for its "v". On false, out keeps its
  // former value, so callers must test the result before using it.
  const Node number = value.isNumber() ? value : value.find("v");
  if (!number.isNumber()) return false;
  out = number.number();
  return true;
}

// jsonIntOr: the member cut toward zero and clamped to int32, else the fallback.
template <typename Node>
int intFieldOr(const Node& object, const char* name, int fallback) {
  const Node v = object.find(name);
  if (!v.isNumber()) return fallback;
  std::optional<int32_t> n;
  if constexpr (std::is_same_v<Node, JsonNode>) {
    n = jsonTruncatedInt32(v.value());
  } else {
    n = jsonTruncatedInt32(v.toJson());
  }
  return n ? *n : fallback;
}

// The soak override becomes part of the profile text, and with it part of the group key, so runs
// of different soak lengths are not compared with each other. Profile "full" with an override of
// 599.6 gives "full --soak 600". An override that is missing, zero, negative or not finite adds
// nothing.
template <typename Node>
std::string profileOf(const Node& document) {
  const Node run = document.find("run");
  std::string profile = textFieldOf(run, "profile");
  double soak = 0;
  if (const Node v = run.find("soak_override_s"); v && metricValueOf(v, soak) && soak > 0 && std::isfinite(soak)) {
    char text[64];
    std::snprintf(text, sizeof text, " --soak %.0f", std::round(soak));
    profile += text;
  }
  return profile;
}

// The median of a unit's values, which it sorts: the middle value, or the mean of the two middle.
double unitMedian(double* begin, double* end) {
  // Needs at least one value: with none, the even branch would read before the start. For 9, 1, 5,
  // 3 the sorted order is 1, 3, 5, 9 and the result (3 + 5) / 2 = 4.
  std::sort(begin, end);
  const size_t n = std::size_t(end - begin);
  return n % 2 == 1 ? begin[n / 2] : (begin[n / 2 - 1] + begin[n / 2]) / 2;
}

// The text cut to 63 characters.
std::string cut63(const char* text) { return std::string(text).substr(0, 63); }

template <typename Node>
std::string runIdentityOf(const Node& document) {
  std::string id = textFieldOf(document.find("run"), "run_id");
  if (!id.empty()) return id;
  return textFieldOf(document.find("integrity"), "hash").substr(0, 16);
}

// Names that belong to the card come first, so one card tested in several runs stays one unit. The
// later choices describe the run, and on a run of several cards they need the index added to keep
// its cards apart: run id "r7" and index 1 give "r7/GPU 1". A run label alone names the card only
// when there is a single one.
template <typename Node>
std::string unitNameOf(const Node& gpu, const Node& document, size_t gpu_count) {
  for (const char* name : {"uuid", "serial", "card_key"}) {
    std::string v = textFieldOf(gpu, name);
    if (!v.empty()) return v;
  }
  const std::string label = textFieldOf(document.find("run"), "run_label");
  if (gpu_count < 2 && !label.empty()) return label;
  std::string base = runIdentityOf(document);
  if (base.empty()) base = label;
  if (base.empty()) base = "unit";
  if (gpu_count < 2) return base;
  return base + "/GPU " + std::to_string(intFieldOr(gpu, "index", -1));
}

template <typename Node>
AnalyzeRun gatherRun(const Node& document) {
  AnalyzeRun run;
  const Node gpus = document.find("gpus");
  const Node modules = document.find("modules");
  if (!gpus.isArray() || !modules.isArray()) return run;
  run.counted = true;
  run.os = textFieldOf(document.find("host"), "os", "unknown");
  run.version = textFieldOf(document.find("tool"), "version");
  run.profile = profileOf(document);
  // A card's index and its place in cards, in index order; a later card of one index stands for it.
  std::vector<std::pair<int, int>> card_of_index;
  auto cardOf = [&](int index) {
    // Gives the first place whose index is not below the one sought, which may be the end or a
    // higher index. Both callers therefore check for the end and for equality before using it.
    return std::lower_bound(card_of_index.begin(), card_of_index.end(), index,
                            [](const std::pair<int, int>& c, int i) { return c.first < i; });
  };
  gpus.forEachElement([&](const Node& gpu) {
    if (!gpu.isObject()) return;
    AnalyzeRun::Card card{textFieldOf(gpu, "model", "unknown"), unitNameOf(gpu, document, gpus.size())};
    // A card without an index is filed under -1, and so is an entry without gpu_index further
    // down, so the two find each other. Several cards without an index share that one place, and
    // the last of them holds it.
    const int index = intFieldOr(gpu, "index", -1);
    const auto at = cardOf(index);
    if (at == card_of_index.end() || at->first != index) {
      card_of_index.insert(at, {index, int(run.cards.size())});
      run.cards.push_back(std::move(card));
    } else {
      // The card is replaced where it stands, which keeps the places already stored in
      // card_of_index valid. gpu_rows still counts both rows.
      run.cards[std::size_t(at->second)] = std::move(card);
    }
    ++run.gpu_rows;
  });
  modules.forEachElement([&](const Node& module) {
    const std::string name = textFieldOf(module, "module");
    const Node per_gpu = module.find("per_gpu");
    if (name.empty() || !per_gpu.isArray()) return;
    per_gpu.forEachElement([&](const Node& entry) {
      const Node metrics = entry.find("metrics");
      if (!metrics.isObject()) return;
      const int index = intFieldOr(entry, "gpu_index", -1);
      const auto card = cardOf(index);
      // An entry whose index belongs to no listed card is dropped, as it has no model or unit to
      // be grouped under.
      if (card == card_of_index.end() || card->first != index) return;
      // The values are taken as the metrics are walked, and given back when the entry carries an
      // injection claim.
      const std::size_t values_before = run.values.size(), texts_before = run.metric_texts.size();
      bool may_claim = false;
      metrics.forEachMember([&](std::string_view metric, const Node& value) {
        const MetricRole role = roleOf(metric);
        may_claim = may_claim || role.claim;
        double v = 0;
        if (!role.fleet || !metricValueOf(value, v)) return;
        // The name is kept as an offset and a length because metric_texts may move in memory as it
        // grows; a view taken here could dangle after the next append.
        const std::size_t at = run.metric_texts.size();
        run.metric_texts.append(name).append(1, '.').append(metric);
        run.values.push_back({card->second, std::uint32_t(at), std::uint32_t(run.metric_texts.size() - at), v});
      });
      // The test waits for the end of the walk because a deciding metric may come after values
      // already taken. Values and texts are cut back together: with 10 values before the entry and
      // 3 taken from it, the list returns from 13 to 10. The entry counts as left out even if it
      // had given no value.
      if (carriesInjectionClaimOf(entry, may_claim)) {
        run.values.resize(values_before);
        run.metric_texts.resize(texts_before);
        ++run.left_out;
      }
    });
  });
  return run;
}

// Appends the text after its length, so that a key of several texts reads one way only.
void appendKeyPart(std::string& key, std::string_view text) {
  // Without the lengths, "ab" followed by "c" and "a" followed by "bc" would give the same key and
  // merge two groups. The length is written in the machine's own byte order, which is enough for a
  // key that stays in memory.
  const std::uint32_t size = std::uint32_t(text.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size).append(text);
}

}  // namespace

std::string runIdentity(const json& document) { return runIdentityOf(JsonNode(&document)); }

std::string unitName(const json& gpu, const json& document, size_t gpu_count) {
  return unitNameOf(JsonNode(&gpu), JsonNode(&document), gpu_count);
}

AnalyzeRun gatherAnalyzeRun(const json& document) { return gatherRun(JsonNode(&document)); }

AnalyzeRun gatherAnalyzeRun(const CborDocumentView& document) { return gatherRun(document.root()); }

// Numbers the run's cards first, then files each value under its group. m_key and m_card_units are
// scratch space reused from call to call, so calls on one corpus must not overlap. Values keep the
// order in which runs are added.
void AnalyzeCorpus::add(const AnalyzeRun& run) {
  if (!run.counted) return;
  ++m_counts.runs;
  m_counts.gpu_rows += run.gpu_rows;
  m_counts.left_out += run.left_out;
  m_card_units.clear();
  for (const AnalyzeRun::Card& card : run.cards) {
    // The candidate number is the current count of names, which is the place a new name gets on
    // the next line. A known name keeps its old number, so values from several runs meet in one
    // unit.
    auto [at, fresh] = m_unit_of_name.try_emplace(card.unit, std::uint32_t(m_unit_names.size()));
    if (fresh) m_unit_names.push_back(card.unit);
    m_card_units.push_back(at->second);
  }
  for (const AnalyzeRun::Value& value : run.values) {
    const AnalyzeRun::Card& card = run.cards[std::size_t(value.card)];
    const std::string_view metric = run.metric(value);
    m_key.clear();
    for (std::string_view part : {std::string_view(run.os), std::string_view(card.model), std::string_view(run.version),
                                  std::string_view(run.profile), metric})
      appendKeyPart(m_key, part);
    // The lookup goes by view, so the key text is copied only when the group is new. The number
    // stored for it must equal the place of the group pushed right after.
    auto group = m_group_of_key.find(std::string_view(m_key));
    if (group == m_group_of_key.end()) {
      group = m_group_of_key.emplace(m_key, std::uint32_t(m_groups.size())).first;
      m_groups.push_back({run.os, card.model, run.version, run.profile, std::string(metric), {}, {}});
    }
    Group& g = m_groups[group->second];
    g.units.push_back(m_card_units[std::size_t(value.card)]);
    g.values.push_back(value.value);
  }
}

// Reduces a group to its units' medians and scores them. place_of_unit: -1 for every unit, and so
// again on return.
AnalyzeGroup AnalyzeCorpus::reduce(const Group& g, std::vector<std::int32_t>& place_of_unit) const {
  // The group's units in order of first appearance, where each one's values start among the values
  // ordered by unit, and where they end.
  std::vector<std::uint32_t> units, first;
  // Orders the values by unit in two passes, counting first and placing second. For units 7, 2, 7
  // the places are 0 for unit 7 and 1 for unit 2, and the counts in first become 2 and 1.
  for (const std::uint32_t unit : g.units) {
    if (place_of_unit[unit] < 0) {
      place_of_unit[unit] = std::int32_t(units.size());
      units.push_back(unit);
      first.push_back(0);
    }
    ++first[std::size_t(place_of_unit[unit])];
  }
  // Turns the counts into starting offsets: counts 2 and 1 become 0 and 2.
  std::uint32_t start = 0;
  for (std::uint32_t& f : first) {
    const std::uint32_t count = f;
    f = start;
    start += count;
  }
  // Each end begins at its unit's start and moves on with every value placed, so it stops just
  // past the last one. In the example the ends finish at 2 and 3, which bound the ranges handed to
  // unitMedian.
  std::vector<std::uint32_t> end(first);
  std::vector<double> of_units(g.values.size());
  for (std::size_t i = 0; i < g.values.size(); ++i)
    of_units[end[std::size_t(place_of_unit[g.units[i]])]++] = g.values[i];
  std::vector<std::pair<std::string, double>> pairs;
  pairs.reserve(units.size());
  for (std::size_t u = 0; u < units.size(); ++u)
    pairs.emplace_back(m_unit_names[units[u]], unitMedian(of_units.data() + first[u], of_units.data() + end[u]));
  // Only the entries this group used are reset, so the cost follows the group's size and not the
  // number of units in the corpus. Without the reset, the next group on this thread would take
  // over stale places.
  for (const std::uint32_t unit : units) place_of_unit[unit] = -1;
  AnalyzeGroup group{g.os, g.model, g.version, g.profile, g.metric, buildOutlierGroup(g.metric, pairs, kThreshold)};
  // A flagged unit 12 % from a median of 100 loses its flag, one 20 % away keeps it. Near a zero
  // median a percentage means nothing, so the flag stands. The group's count is lowered along with
  // the flag because analyzeGroupLines relies on it to skip groups.
  for (OutlierRow& row : group.stats.rows) {
    if (row.outlier && std::fabs(row.pct_vs_median) < kReportedPercent && std::fabs(group.stats.median) > 1e-12) {
      row.outlier = false;
      --group.stats.outliers;
    }
  }
  return group;
}

void AnalyzeCorpus::forEachGroup(const std::function<void(const AnalyzeGroup&)>& each, int threads) const {
  std::vector<const Group*> groups;
  groups.reserve(m_groups.size());
  for (const Group& group : m_groups) groups.push_back(&group);
  // Groups lie in order of first appearance, which depends on the order of the runs; sorting by
  // the five texts makes the output order independent of that. Pointers are sorted, so the groups
  // and their values stay in place.
  std::sort(groups.begin(), groups.end(), [](const Group* a, const Group* b) {
    return std::tie(a->os, a->model, a->version, a->profile, a->metric) <
           std::tie(b->os, b->model, b->version, b->profile, b->metric);
  });
  threads = std::max(1, threads);
  // Groups are reduced a chunk at a time on the threads and handed over in key order, so that only
  // one chunk's rows are held at once.
  const std::size_t chunk = kGroupsPerThreadAndChunk * std::size_t(threads);
  std::vector<AnalyzeGroup> reduced;
  for (std::size_t from = 0; from < groups.size(); from += chunk) {
    const std::size_t n = std::min(chunk, groups.size() - from);
    reduced.assign(n, AnalyzeGroup{});
    // The counter hands each index to one thread, so every slot of reduced has a single writer and
    // needs no lock. Each thread has its own place_of_unit, as reduce writes to it. With 8 threads
    // a chunk is 32 groups, so 100 groups go as 32, 32, 32 and 4.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      std::vector<std::int32_t> place_of_unit(m_unit_names.size(), -1);
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1))
        reduced[i] = reduce(*groups[from + i], place_of_unit);
    };
    runOnThreads(work, threads);
    // Runs after the workers are done and on the calling thread, so the callback needs no locking
    // of its own. Groups that cannot be compared are dropped here, after being reduced.
    for (const AnalyzeGroup& group : reduced) {
      if (group.stats.comparable) each(group);
    }
  }
}

AnalyzeResult AnalyzeCorpus::finish(int threads) const {
  AnalyzeResult result = m_counts;
  forEachGroup([&](const AnalyzeGroup& group) { result.groups.push_back(group); }, threads);
  return result;
}

AnalyzeResult analyzeRuns(const std::vector<std::string>& texts) {
  AnalyzeCorpus corpus;
  // With exceptions switched off, a text that does not parse gives a discarded value; it is no
  // object, so gatherRun leaves the run uncounted.
  for (const std::string& text : texts) corpus.add(json::parse(text, nullptr, false));
  return corpus.finish();
}

std::string analyzeReportHead(const AnalyzeResult& counts) {
  std::string text;
  char line[1024];
  std::snprintf(line, sizeof line, "\n== analyze (cross-fleet outliers over %d run.json, %d GPU rows)\n\n", counts.runs,
                counts.gpu_rows);
  text += line;
  if (counts.left_out > 0) {
    std::snprintf(line, sizeof line,
                  "Left out: %d row(s) that ran with a test error switched on -- they say nothing about the card.\n\n",
                  counts.left_out);
    text += line;
  }
  return text;
}

// Needs a non-null counter and adds to it, so one counter can run through all groups. Names of
// free length are joined as strings, and only numbers and short phrases go through the fixed
// buffer, so a long unit name is not cut.
std::string analyzeGroupLines(const AnalyzeGroup& g, int* outliers_printed) {
  std::string text;
  if (g.stats.outliers <= 0) return text;
  char line[1024];
  text += "[" + g.os + "/" + g.model + "] " + g.metric + " (version " + (g.version.empty() ? "unknown" : g.version) +
          ", " + (g.profile.empty() ? "no profile" : "profile " + g.profile) + ")";
  std::snprintf(line, sizeof line, " : median %.4g, robust_sigma %.3g, %zu unit(s)\n", g.stats.median,
                g.stats.robust_sigma, g.stats.rows.size());
  text += line;
  for (const OutlierRow& row : g.stats.rows) {
    if (!row.outlier) continue;
    char deviation[96], spread[96];
    // A percentage needs a median to divide by, so for a zero median the value itself is shown.
    // Likewise, a spread of zero leaves no meaningful score, and words take its place.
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
    ++*outliers_printed;
  }
  return text;
}

std::string analyzeReportSummary(int groups, int printed) {
  char line[1024];
  // Tested before the outlier count, so that having nothing to compare is not reported as finding
  // no disagreement.
  if (groups == 0) return std::string(tr("cli.analyze.none_comparable")) + "\n";
  if (printed == 0) {
    std::snprintf(line, sizeof line,
                  "No outliers across %d comparable (model, version, profile, metric) group(s).\n\nSummary: no "
                  "disagreement between the cards found across %d comparable group(s) -- this is not a card verdict\n",
                  groups, groups);
  } else {
    std::snprintf(line, sizeof line,
                  "\nSummary: %d outlier(s) across %d comparable group(s) -- the cards disagree there; this is not a "
                  "card verdict\n",
                  printed, groups);
  }
  return line;
}

std::string formatAnalyzeReport(const AnalyzeResult& result, int* outliers_printed) {
  std::string text = analyzeReportHead(result);
  int printed = 0;
  for (const AnalyzeGroup& g : result.groups) text += analyzeGroupLines(g, &printed);
  text += analyzeReportSummary(static_cast<int>(result.groups.size()), printed);
  if (outliers_printed) *outliers_printed = printed;
  return text;
}

}  // namespace xk
