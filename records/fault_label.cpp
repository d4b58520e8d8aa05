#include "records/fault_label.h"

#include <nlohmann/json.hpp>

#include "core/atomic_replace.h"
#include "core/utf8.h"
#include "records/cbor_document.h"

namespace xk {

Result<Unit> writeFaultLabel(const std::string& path, const std::string& run_id, const std::string& tool_version,
                             const CollectOptions& label, int64_t unix_ms) {
  // Cleaned again here, so a label that bypassed the option reader cannot make the dump throw.
  nlohmann::json classes = nlohmann::json::array();
  for (const std::string& c : label.fault_labels) classes.push_back(sanitizeUtf8(c));
  nlohmann::json truth = {{"fault_class", std::move(classes)}};
  if (!label.note.empty()) truth["note"] = sanitizeUtf8(label.note);
  nlohmann::json doc = {{"schema", kFaultLabelSchema},
                        {"run_id", sanitizeUtf8(run_id)},
                        {"ground_truth", std::move(truth)},
                        {"tool_version", sanitizeUtf8(tool_version)},
                        {"label_written_at_unix_ms", unix_ms}};
  if (!label.specimen_id.empty()) doc["specimen_id"] = sanitizeUtf8(label.specimen_id);
  return atomicReplace(path, documentToCbor(doc));
}

}  // namespace xk
