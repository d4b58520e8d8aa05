// The fleet scan of saved runs: per (operating system, model, tool version, profile, metric) group,
// each unit (card) reduced to the median of its values, scored by robust statistics, and the units
// far from the others printed. An offline report, never a card verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outlier_group.h"
#include "records/cbor_document_view.h"

namespace xk {

struct AnalyzeGroup {
  std::string os, model, version, profile, metric;  // metric: "<module>.<metric name>"
  OutlierGroup stats;                               // row ids are the unit names
};

struct AnalyzeResult {
  int32_t runs = 0;      // documents read
  int32_t gpu_rows = 0;  // cards read over all documents
  int32_t left_out = 0;  // per-card entries passed over because a self-test injector was armed
  std::vector<AnalyzeGroup> groups;  // comparable groups, in key order
};

// What one document gives the scan: its cards and the values it groups. Gathered apart from the
// corpus, so that documents can be read on several threads and added in one order.
struct AnalyzeRun {
  struct Card {
    std::string model, unit;
  };
  struct Value {
    int card;                                // index into cards
    std::uint32_t metric_at, metric_size;    // "<module>.<metric name>" in metric_texts
    double value;
  };
  bool counted = false;  // an object with "gpus" and "modules" arrays
  int32_t gpu_rows = 0;
  int32_t left_out = 0;
  std::string os, version, profile;
  std::vector<Card> cards;
  std::vector<Value> values;  // reading order
  std::string metric_texts;   // the values' metric names, one after the other

  std::string_view metric(const Value& value) const {
    return std::string_view(metric_texts).substr(value.metric_at, value.metric_size);
  }
};

// A document's values; a document that is not an object with "gpus" and "modules" arrays gives an
// uncounted run.
AnalyzeRun gatherAnalyzeRun(const nlohmann::json& document);
// The same of a document read in place: the values of loadRunDocument's value of it.
AnalyzeRun gatherAnalyzeRun(const CborDocumentView& document);

// The documents' values, gathered one document at a time: only the values it groups are kept, with
// each unit's name once.
class AnalyzeCorpus {
 public:
  // A document that is not an object with "gpus" and "modules" arrays is passed over uncounted.
  void add(const nlohmann::json& document) { add(gatherAnalyzeRun(document)); }
  void add(const AnalyzeRun& run);
  // Groups of at least 3 units; a flag under 15 % from a non-zero median is cleared. The groups are
  // reduced on up to `threads` threads; the result is the same for any count.
  AnalyzeResult finish(int threads = 1) const;
  // The counts of finish, without the groups.
  const AnalyzeResult& counts() const { return m_counts; }
  // Calls each with every group finish keeps, in the same order, holding only a few at a time.
  void forEachGroup(const std::function<void(const AnalyzeGroup&)>& each, int threads) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Index = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
  // One (os, model, version, profile, metric) group: its units' values in reading order.
  struct Group {
    std::string os, model, version, profile, metric;
    std::vector<std::uint32_t> units;  // into m_unit_names
    std::vector<double> values;
  };
  AnalyzeGroup reduce(const Group& group, std::vector<std::int32_t>& place_of_unit) const;

  AnalyzeResult m_counts;
  std::vector<Group> m_groups;
  Index m_group_of_key;  // the group's five texts, each after its length
  std::vector<std::string> m_unit_names;
  Index m_unit_of_name;
  std::string m_key;                      // the key being looked up
  std::vector<std::uint32_t> m_card_units;  // the units of the run being added
};

// analyze of the JSON texts of run documents (texts that do not parse are passed over).
AnalyzeResult analyzeRuns(const std::vector<std::string>& texts);

// The unit a card counts as: its uuid, serial or card key; else the run label on a run of one card;
// else the run's identity (or label, or "unit"), with "/GPU <i>" on a run of several cards.
std::string unitName(const nlohmann::json& gpu, const nlohmann::json& document, size_t gpu_count);
// run.run_id, else the first 16 characters of integrity.hash, else empty.
std::string runIdentity(const nlohmann::json& document);

// The report: head, the left-out line, each group with outliers and its outlier lines, the summary.
// `outliers_printed` answers the number of outlier lines.
std::string formatAnalyzeReport(const AnalyzeResult& result, int* outliers_printed);
// The same in its parts, for a caller that prints each group as it comes: the head and the
// left-out line of the counts; a group's lines (none without an outlier), adding its outlier lines
// to *outliers_printed; the summary over that many comparable groups and outlier lines.
std::string analyzeReportHead(const AnalyzeResult& counts);
std::string analyzeGroupLines(const AnalyzeGroup& group, int* outliers_printed);
std::string analyzeReportSummary(int groups, int outliers_printed);

}  // namespace xk
