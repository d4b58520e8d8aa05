// The runs index of an output directory ("runs.index.cbor"): a record log with one entry per sealed
// run file of the directory, for listings and history that do not open every run file.
//
// An entry is {"file", "gpu_count", "models", "profile", "run_id", "run_label", "schema_version",
// "tool_commit" (when known), "tool_version", "verdict"}. A run file can miss its entry (its process
// died between the run file and the index, or crash recovery rebuilt it); such runs are added the
// next time the index is written.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

// The entry of a stored run document under its file name; discarded when the document is not an
// object or holds no run block.
nlohmann::json runsIndexEntryOf(const std::string& file_name, const nlohmann::json& document);

// Appends an entry for every sealed run file ("*.run.cbor", a regular file of this user, not a link)
// beside the index that the index does not name yet, except the file named `except` (the caller
// appends that one itself). Files that do not read as a sealed run document are left out. The first
// failed append is the error (appendRecordLog's).
Result<Unit> indexMissingRuns(const std::string& index_path, const std::string& except = "");

}  // namespace xk
