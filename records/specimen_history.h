// The history of one specimen (the unit under test an operator names with a specimen id): one row
// per recorded run, each a condensed summary of the run's judgement, chained by hashes so that a
// removed, reordered or edited row shows. The rows live in the record log
// <store>/baseline/<sanitizeSpecimenId(id)>.cbor, oldest first.
//
// Row members (keys in byte order): "cards" (when the assessment has cards), "disposition"
// {"components", "confidence", "verdict"}, "exact_findings" (when any), "faulty_sms",
// "integrity_hash", "prev_hash" (null for the first row), "profile" (when not empty),
// "recorded_at_unix_ms", "rma" {"needs_field_diag", "status"}, "row_hash", "run_id",
// "schema": "xk.baseline/1", "schema_version", "signals", "specimen_id", "thermal", "tool_version",
// "verdict", "vram_buckets".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

inline constexpr const char* kHistorySchema = "xk.baseline/1";
// File names of specimens longer than this are cut and told apart by a hash of the whole id.
inline constexpr std::size_t kMaxSpecimenFileName = 100;

// The file-name part of a specimen id: ASCII letters, digits, "-" and "." kept, every other byte
// "_"; "unnamed" for an empty id. Longer than kMaxSpecimenFileName: the first 83 bytes, "-" and 16 hex
// digits of the id's SHA-256.
std::string sanitizeSpecimenId(const std::string& id);
// The history file of a specimen inside the store directory.
std::string specimenHistoryPath(const std::string& store_dir, const std::string& id);

// The row of a sealed run document, without "prev_hash", "recorded_at_unix_ms" and "row_hash".
// Members of the wrong type read as absent; never throws.
nlohmann::json buildHistoryRow(const nlohmann::json& document);

// Appends the row to the specimen's history in the store directory and returns its "row_hash"; when a
// row of the same non-empty "run_id" is already there, returns that row's hash and writes nothing.
// Errors: the store's own, "cannot create baseline dir: <reason>", or the record log's.
Result<std::string> recordHistoryRow(const std::string& specimen_id, nlohmann::json row);
Result<std::string> recordHistoryRowIn(const std::string& store_dir, const std::string& specimen_id,
                                       nlohmann::json row);

// The rows (objects only), oldest first; empty when the store or the file cannot be read.
std::vector<nlohmann::json> loadSpecimenHistory(const std::string& specimen_id);
std::vector<nlohmann::json> loadSpecimenHistoryIn(const std::string& store_dir, const std::string& specimen_id);

// The rows of a specimen's history up to its first damage, with the file's path and what could not
// be read (the record log's damage text, or "record <n> of <count> is not a history row"; empty when
// every byte read as rows, or there is no file or no store).
struct SpecimenHistoryRead {
  std::vector<nlohmann::json> rows;
  std::string path;
  std::string damage;
};
SpecimenHistoryRead readSpecimenHistory(const std::string& specimen_id);

// SHA-256 hex of the row without its "row_hash", dumped compactly; empty when a text of the row is
// not valid UTF-8.
std::string rowHash(const nlohmann::json& row);
// Every row's hash is right and names its predecessor's; an empty history is intact.
bool verifyHistoryChain(const std::vector<nlohmann::json>& rows);
// Where a history's hash chain first fails: the row (from 0) and why. A row "changed" does not
// hash to the hash stored in it (it was edited after it was written); a row "unlinked" holds its
// own hash but does not name the row before it (a row before it was removed, added or reordered).
enum class ChainBreak { none, changed, unlinked };
struct HistoryChainBreak {
  ChainBreak kind = ChainBreak::none;
  std::size_t row = 0;
};
HistoryChainBreak firstHistoryChainBreak(const std::vector<nlohmann::json>& rows);
bool historyRowHasCards(const nlohmann::json& row);
// Whether the later run clears the earlier run's fault: by cards when both rows have them (a faulty
// card before, every card certified after, the same cards, a profile at least as deep), otherwise by
// verdict and signals (a problem before, none of its signals after, and a passed or certified run).
bool faultCleared(const nlohmann::json& earlier, const nlohmann::json& later);

}  // namespace xk
