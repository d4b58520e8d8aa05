/*
 * Condenses a run document into one history row, appends it to the specimen's record log, and
 * later checks the stored rows or compares two of them. A row is built without its chain fields;
 * recording adds the previous row's hash and the time, hashes the result, and stores that hash in
 * the row before appending it. Verification repeats the same hash over each loaded row and follows
 * the links from the oldest row on. Because the hash covers the dumped text of a row, a change in
 * how rows are dumped or hashed would make rows already stored fail the check.
 */
#include "records/specimen_history.h"

#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "core/local_store.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "judge/assessment_reader.h"
#include "judge/run/run_signals.h"
#include "judge/stored_assessment.h"
#include "judge/tldr_word.h"
#include "records/integrity/record_log.h"
#include "records/metric_readers.h"

namespace xk {
namespace {

using nlohmann::json;

// Returns a reference into v, or to a static empty object that outlives the call, so calls can be
// nested without null checks. The result must not be used after v is gone; a temporary passed as v
// would leave it dangling.
const json& memberObject(const json& v, const char* key) {
  static const json kEmpty = json::object();
  if (!v.is_object()) return kEmpty;
  const auto it = v.find(key);
  return it != v.end() && it->is_object() ? *it : kEmpty;
}

const json& memberArray(const json& v, const char* key) {
  static const json kEmpty = json::array();
  if (!v.is_object()) return kEmpty;
  const auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : kEmpty;
}

std::string memberString(const json& v, const char* key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double memberNumber(const json& v, const char* key) {
  if (!v.is_object()) return 0;
  const auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

bool memberTrue(const json& v, const char* key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Collects the exact-finding signatures of every GPU entry, labelled "soak" for the burnin module
// and "gemm" for any other. An entry without a usable code adds nothing, so an empty array means
// there was no finding to record.
json exactFindings(const json& document) {
  json findings = json::array();
  for (const json& module : memberArray(document, "modules")) {
    // The contains test has to come first: operator[] on a const json object must not be used with
    // a key that is absent.
    if (!module.is_object() || !module.contains("per_gpu") || !module["per_gpu"].is_array()) continue;
    const std::string check = memberString(module, "module") == "burnin" ? "soak" : "gemm";
    for (const json& entry : module["per_gpu"]) {
      if (!entry.is_object() || !entry.contains("metrics")) continue;
      double code = 0;
      if (!readMetric(entry["metrics"], "gemm_exact_finding_signature_code", code)) continue;
      // The bound is 2 to the power 52, below which a double holds every whole number exactly, so
      // the cast to uint64_t loses nothing. Written as a negated range, the test also rejects NaN;
      // 0 and fractions such as 7.5 are dropped too.
      if (!(code >= 1 && code < 4503599627370496.0 && std::trunc(code) == code)) continue;
      findings.push_back({{"check", check},
                          {"gpu_index", jsonIntOr(entry, "gpu_index", -1)},
                          {"signature", static_cast<uint64_t>(code)}});
    }
  }
  return findings;
}

// Takes the first entry of the first burnin module whose per_gpu list starts with an object, so
// the thermal part of a row describes that one entry and not a maximum over all cards.
const json& soakMetrics(const json& document) {
  static const json kEmpty = json::object();
  for (const json& module : memberArray(document, "modules")) {
    if (memberString(module, "module") != "burnin") continue;
    const json& per_gpu = memberArray(module, "per_gpu");
    if (!per_gpu.empty() && per_gpu[0].is_object()) return memberObject(per_gpu[0], "metrics");
  }
  return kEmpty;
}

// Orders the statuses so that the worst of several can be kept. An unknown text ranks 0 like
// "healthy" and so never replaces another status.
int rmaStatusRank(const std::string& status) {
  if (status == "rma_eligible") return 2;
  if (status == "monitor") return 1;
  return 0;
}

// Depth of a run's profile, for comparing two runs. 0 means unnamed or unknown, which
// cardsFaultCleared refuses for the earlier run.
int profileRank(const json& row) {
  const std::string profile = memberString(row, "profile");
  if (profile == "stress") return 1;
  if (profile == "diagnostic") return 2;
  if (profile == "endurance") return 3;
  return 0;
}

// A card without gpu_index enters as -1, and repeated indices collapse into one, so two rows
// compare by which cards they name and not by order or count.
std::set<int> cardIndexSet(const json& row) {
  std::set<int> indices;
  for (const json& card : memberArray(row, "cards")) indices.insert(jsonIntOr(card, "gpu_index", -1));
  return indices;
}

std::set<std::string> stringSet(const json& row, const char* key) {
  std::set<std::string> out;
  for (const json& e : memberArray(row, key)) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

// False for a row without cards, as the loop alone would call an empty list certified.
bool allCardsCertified(const json& row) {
  const json& cards = memberArray(row, "cards");
  if (cards.empty()) return false;
  for (const json& card : cards) {
    if (memberString(card, "outcome") != "certified") return false;
  }
  return true;
}

bool anyCardFault(const json& row) {
  for (const json& card : memberArray(row, "cards")) {
    if (memberString(card, "outcome") == "fault") return true;
  }
  return false;
}

// A fault found at "stress" (1) can be cleared by a later "diagnostic" (2) or another "stress"
// run, but one found at "diagnostic" cannot be cleared by "stress". The index sets must be equal,
// so a run over cards 0 and 1 is not cleared by a run over card 0 alone.
bool cardsFaultCleared(const json& earlier, const json& later) {
  const int rank = profileRank(earlier);
  return anyCardFault(earlier) && allCardsCertified(later) && cardIndexSet(earlier) == cardIndexSet(later) &&
         rank > 0 && rank <= profileRank(later);
}

std::vector<json> readHistoryRows(const std::string& path) {
  std::vector<json> rows;
  for (json& item : readRecordLog(path)) {
    if (item.is_object()) rows.push_back(std::move(item));
  }
  return rows;
}

std::string rowHashText(const json& row, const char* key) {
  const std::string text = memberString(row, key);
  return text;
}

}  // namespace

std::string sanitizeSpecimenId(const std::string& id) {
  if (id.empty()) return "unnamed";
  std::string name;
  for (const char c : id) {
    // Path separators fall outside the kept set, so an id cannot add a directory level to the
    // history path: "rack 7/a" becomes "rack_7_a".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name += keep ? c : '_';
  }
  // 83 bytes of the name, the dash and 16 hex digits make exactly 100. The hash is taken over the
  // original id, so long ids that share their first 83 bytes still get different names.
  if (name.size() > kMaxSpecimenFileName) name = name.substr(0, kMaxSpecimenFileName - 17) + "-" + sha256Hex(id).substr(0, 16);
  return name;
}

std::string specimenHistoryPath(const std::string& store_dir, const std::string& id) {
  return os::joinPath(os::joinPath(store_dir, "baseline"), sanitizeSpecimenId(id) + ".cbor");
}

json buildHistoryRow(const json& document) {
  const json& run = memberObject(document, "run");
  json row = json::object();
  row["schema"] = kHistorySchema;
  row["specimen_id"] = memberString(memberObject(run, "fault_label"), "specimen_id");
  row["run_id"] = memberString(run, "run_id");
  row["verdict"] = memberString(run, "verdict");
  row["integrity_hash"] = memberString(memberObject(document, "integrity"), "hash");
  row["tool_version"] = memberString(memberObject(document, "tool"), "version");
  row["schema_version"] = memberString(document, "schema_version");

  const AssessmentSummary summary = readAssessment(document);
  row["disposition"] = {{"components", summary.components},
                        {"confidence", summary.confidence},
                        {"verdict", dispositionName(summary.disposition)}};

  const StoredAssessment stored = readStoredAssessment(document);
  if (!stored.cards.empty()) {
    json out = json::array();
    for (const StoredCard& card : stored.cards) {
      // Skipped entries can leave the array empty although stored.cards was not;
      // historyRowHasCards tests for an empty list, so such a row counts as having no cards.
      if (card.written == nullptr) continue;  // not a card entry
      json c = {{"gpu_index", card.gpu_index.value_or(-1)}, {"kind", card.kind}};
      if (!card.outcome.empty()) c["outcome"] = card.outcome;
      if (!card.basis.empty()) c["basis"] = card.basis;
      if (!card.reason_classes.empty()) c["reason_class"] = card.reason_classes;
      if (!card.components.empty()) c["components"] = card.components;
      const std::string word = outcomeWordKey(card.tldr);
      if (!word.empty()) c["word"] = word;
      out.push_back(std::move(c));
    }
    row["cards"] = std::move(out);
  }

  const std::string profile = memberString(run, "profile");
  if (!profile.empty()) row["profile"] = profile;
  json findings = exactFindings(document);
  if (!findings.empty()) row["exact_findings"] = std::move(findings);

  // The std::set removes duplicates and fixes the order, so the same signals give the same array
  // and do not alter the row hash.
  const std::set<std::string> signals = collectSignals(document);
  row["signals"] = json(std::vector<std::string>(signals.begin(), signals.end()));

  std::set<int64_t> faulty_sms;
  std::set<std::string> buckets;
  for (const json& module : memberArray(document, "modules")) {
    for (const json& entry : memberArray(module, "per_gpu")) {
      for (const json& unit : memberArray(entry, "fault_units")) {
        if (!unit.is_object()) continue;
        const auto u = unit.find("unit");
        if (u == unit.end()) continue;
        // A boolean is a separate JSON type that the number tests below do not match, so it is
        // turned into unit 1 or 0 here.
        if (u->is_boolean()) {
          faulty_sms.insert(u->get<bool>() ? 1 : 0);
        } else if (u->is_number_integer()) {
          faulty_sms.insert(u->get<int64_t>());
        } else if (u->is_number_float() && std::isfinite(u->get<double>()) && std::fabs(u->get<double>()) < 9e18) {
          // The range test keeps the cast defined, since int64_t ends near 9.22e18 and converting
          // a larger double is undefined behaviour. The fraction is cut off, so 3.7 is stored as
          // 3.
          faulty_sms.insert(static_cast<int64_t>(u->get<double>()));
        }
      }
      for (const auto& [key, value] : memberObject(entry, "metrics").items()) {
        static const std::string kCount = "vram_bad_bucket_count_";
        static const std::string kPlain = "vram_bad_bucket_";
        std::string rest;
        // The longer prefix must be tested first because it also starts with the shorter one. The
        // other way round, "vram_bad_bucket_count_5" would leave "count_5", which allDigits
        // rejects, and bucket 5 would be lost.
        if (key.rfind(kCount, 0) == 0) {
          rest = key.substr(kCount.size());
        } else if (key.rfind(kPlain, 0) == 0) {
          rest = key.substr(kPlain.size());
        }
        if (allDigits(rest)) buckets.insert(rest);
      }
    }
  }
  row["faulty_sms"] = json(std::vector<int64_t>(faulty_sms.begin(), faulty_sms.end()));
  // Buckets are kept as text and sorted as text, so "10" comes before "2".
  row["vram_buckets"] = json(std::vector<std::string>(buckets.begin(), buckets.end()));

  const json& soak = soakMetrics(document);
  json thermal = {{"edge_c_peak", memberNumber(soak, "edge_c_peak")},
                  {"throttled_thermal_flag", memberNumber(soak, "throttled_thermal_flag") > 0 ||
                                                 memberNumber(soak, "hotspot_over_throttle_proxy_flag") > 0}};
  // The combined flag above is set by either cause; this extra key is written only when the
  // hotspot proxy was one of them, so its absence means it was not.
  if (memberNumber(soak, "hotspot_over_throttle_proxy_flag") > 0) thermal["hotspot_over_throttle_proxy_flag"] = true;
  const double delta = memberNumber(soak, "hotspot_edge_delta_c");
  if (delta > 0) thermal["hotspot_edge_delta_c"] = delta;
  row["thermal"] = std::move(thermal);

  std::string rma_status = "healthy";
  bool needs_field_diag = false;
  for (const json& gpu : memberArray(document, "gpus")) {
    const json& rma = memberObject(gpu, "rma");
    const std::string status = rma.contains("status") ? memberString(rma, "status") : std::string("healthy");
    // Keeps the worst status over all GPUs: "healthy", "monitor", "rma_eligible" in any order ends
    // as "rma_eligible".
    if (rmaStatusRank(status) > rmaStatusRank(rma_status)) rma_status = status;
    if (memberTrue(rma, "needs_field_diag")) needs_field_diag = true;
  }
  row["rma"] = {{"needs_field_diag", needs_field_diag}, {"status", rma_status}};
  return row;
}

std::string rowHash(const json& row) {
  json copy = row;
  // The stored hash cannot cover itself, so it is removed from the copy. prev_hash and the
  // recording time stay in and are covered, which is what ties each row to the one before it.
  if (copy.is_object()) copy.erase("row_hash");
  try {
    return sha256Hex(copy.dump());
  } catch (const json::exception&) {
    return {};
  }
}

Result<std::string> recordHistoryRowIn(const std::string& store_dir, const std::string& specimen_id, json row) {
  const std::string dir = os::joinPath(store_dir, "baseline");
  if (int rc = os::makeDirectories(dir, os::Access::owner_only)) {
    return makeError(FailureKind::driver_error, "cannot create baseline dir: " + os::errorMessage(rc));
  }
  const std::string path = specimenHistoryPath(store_dir, specimen_id);
  const std::vector<json> rows = readHistoryRows(path);
  const std::string run_id = memberString(row, "run_id");
  // Makes recording the same run again harmless: the stored row wins, even if the new one differs.
  // Rows with an empty run_id cannot be told apart this way and are appended each time.
  if (!run_id.empty()) {
    for (const json& existing : rows) {
      if (memberString(existing, "run_id") == run_id) return rowHashText(existing, "row_hash");
    }
  }
  row["prev_hash"] = rows.empty() ? json(nullptr) : json(memberString(rows.back(), "row_hash"));
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is cut to whole seconds first, so the stored milliseconds end in 000.
  row["recorded_at_unix_ms"] = now_s * 1000;
  // Every other member must be in place before this call; anything added to the row afterwards,
  // apart from row_hash, would make the check in firstHistoryChainBreak fail.
  const std::string hash = rowHash(row);
  if (hash.empty()) return makeError(FailureKind::driver_error, "history row holds text that is not UTF-8");
  row["row_hash"] = hash;
  Result<Unit> appended = appendRecordLog(path, row);
  if (!appended) return appended.error();
  return hash;
}

Result<std::string> recordHistoryRow(const std::string& specimen_id, json row) {
  Result<std::string> store = dataDir();
  if (!store) return store.error();
  return recordHistoryRowIn(*store, specimen_id, std::move(row));
}

std::vector<json> loadSpecimenHistoryIn(const std::string& store_dir, const std::string& specimen_id) {
  return readHistoryRows(specimenHistoryPath(store_dir, specimen_id));
}

std::vector<json> loadSpecimenHistory(const std::string& specimen_id) {
  Result<std::string> store = dataDir();
  if (!store) return {};
  return loadSpecimenHistoryIn(*store, specimen_id);
}

SpecimenHistoryRead readSpecimenHistory(const std::string& specimen_id) {
  SpecimenHistoryRead history;
  Result<std::string> store = dataDir();
  if (!store) return history;
  // Set before the log is read, so the caller can name the file even when reading it reports
  // damage.
  history.path = specimenHistoryPath(*store, specimen_id);
  RecordLogRead log = readRecordLogChecked(history.path);
  for (size_t n = 0; n < log.records.size(); ++n) {
    // A record that reads but is no row is damage too: the rows after it are not shown as a history.
    if (!log.records[n].is_object()) {
      // Counts from 1 for the reader: a bad second record among five gives "record 2 of 5 is not a
      // history row", and rows then holds just the first.
      history.damage = "record " + std::to_string(n + 1) + " of " + std::to_string(log.records.size()) +
                       " is not a history row";
      return history;
    }
    history.rows.push_back(std::move(log.records[n]));
  }
  history.damage = std::move(log.damage);
  return history;
}

HistoryChainBreak firstHistoryChainBreak(const std::vector<json>& rows) {
  std::string previous;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string stored = memberString(rows[i], "row_hash");
    const std::string hash = rowHash(rows[i]);
    if (hash.empty() || hash != stored) return {ChainBreak::changed, i};
    // The first row's null prev_hash reads as empty text, which is what is expected at index 0. If
    // the middle one of three rows is removed, the last now sits at index 1 and names a hash that
    // is not its predecessor's, giving unlinked at 1. The content check runs first, so a row whose
    // prev_hash was edited reports as changed.
    if (memberString(rows[i], "prev_hash") != (i == 0 ? std::string() : previous)) return {ChainBreak::unlinked, i};
    previous = stored;
  }
  return {};
}

bool verifyHistoryChain(const std::vector<json>& rows) { return firstHistoryChainBreak(rows).kind == ChainBreak::none; }

bool historyRowHasCards(const json& row) { return !memberArray(row, "cards").empty(); }

bool faultCleared(const json& earlier, const json& later) {
  if (historyRowHasCards(earlier) && historyRowHasCards(later)) return cardsFaultCleared(earlier, later);
  const std::set<std::string> before = stringSet(earlier, "signals");
  const std::set<std::string> after = stringSet(later, "signals");
  // Without cards on both sides, a verdict other than "Pass" or any signal at all counts as a
  // problem. A clean earlier run has nothing to clear, so the answer is then false.
  const bool problem = memberString(earlier, "verdict") != "Pass" || !before.empty();
  bool persists = false;
  for (const std::string& s : before) persists = persists || after.count(s) > 0;
  if (!problem || persists) return false;
  // The later row's cards decide when it has them; its overall verdict is consulted only when it
  // has none.
  return historyRowHasCards(later) ? allCardsCertified(later) : memberString(later, "verdict") == "Pass";
}

}  // namespace xk
