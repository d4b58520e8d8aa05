#include "records/runs_index.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "core/json_fields.h"
#include "core/owner_lock_file.h"
#include "records/cbor_document.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"

namespace xk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string stringOf(const json* object, const char* key) {
  if (object == nullptr) return "";
  return jsonString(*object, key).value_or("");
}

}  // namespace

json runsIndexEntryOf(const std::string& file_name, const json& document) {
  const json* run = jsonMember(document, "run");
  if (run == nullptr || !run->is_object()) return json(json::value_t::discarded);
  const json* tool = jsonMember(document, "tool");
  json models = json::array();
  size_t gpu_count = 0;
  if (const json* gpus = jsonMember(document, "gpus"); gpus != nullptr && gpus->is_array()) {
    gpu_count = gpus->size();
    for (const json& gpu : *gpus) {
      const std::string model = stringOf(&gpu, "model");
      if (std::find(models.begin(), models.end(), json(model)) == models.end()) models.push_back(model);
    }
  }
  json entry = {{"file", file_name},
                {"gpu_count", gpu_count},
                {"models", std::move(models)},
                {"profile", stringOf(run, "profile")},
                {"run_id", stringOf(run, "run_id")},
                {"run_label", stringOf(run, "run_label")},
                {"schema_version", stringOf(&document, "schema_version")},
                {"tool_version", stringOf(tool, "version")},
                {"verdict", stringOf(run, "verdict")}};
  if (const std::string commit = stringOf(tool, "commit"); !commit.empty()) entry["tool_commit"] = commit;
  return entry;
}

Result<Unit> indexMissingRuns(const std::string& index_path, const std::string& except) {
  std::set<std::string> named;
  for (const json& entry : readRecordLog(index_path)) {
    if (std::optional<std::string> file = jsonString(entry, "file")) named.insert(*file);
  }
  std::vector<fs::path> missing;
  std::error_code ec;
  const fs::path dir = fs::path(index_path).parent_path();
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!endsWith(name, kRunFileSuffix) || name == except || named.count(name) > 0) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || !os::ownedByCurrentUser(it->path().string())) continue;
    missing.push_back(it->path());
  }
  std::sort(missing.begin(), missing.end());
  for (const fs::path& file : missing) {
    const json document = json::parse(loadRunJson(file.string()), nullptr, false);
    if (!document.is_object() || !document.contains("integrity")) continue;
    const json entry = runsIndexEntryOf(file.filename().string(), document);
    if (entry.is_discarded()) continue;
    if (Result<Unit> appended = appendRecordLog(index_path, entry); !appended) return appended;
  }
  return Unit{};
}

}  // namespace xk
