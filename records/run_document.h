// The run document: the durable record of one run, built whole from its inputs and stored as CBOR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/inventory.h"

namespace xk {

// The input of the document's tool and run blocks.
struct RunInfo {
  std::string command;
  Status verdict = Status::Inconclusive;
  std::string tool_version;
  std::string tool_commit;
  std::string tool_built;  // UTC, to the minute, ISO 8601 ending in "Z"
  bool tool_dirty = false;
  int64_t generated_at_unix_ms = 0;
  std::string run_id;
  std::string run_label;
  std::string profile;
  int32_t soak_profile_s = -1;  // -1 = unset
  int32_t soak_override_s = 0;
  bool redacted = false;
  bool production = false;
  std::string specimen_id;
  std::vector<std::string> fault_classes;
  std::string note;
  bool in_progress = false;
  bool driver_reset_detected = false;
};

inline constexpr const char* kRunDocumentSchema = "1.66";

// The document as JSON text (indent 2): schema version, tool and run blocks, one record per card
// in inventory order (its "index" first of all), the module records and the assessment.
std::string buildRunDocument(const RunInfo& info, const Inventory& inventory, const std::vector<ModuleResult>& results);

// The CBOR bytes of a JSON text. Throws the JSON library's parse error on a text that is not JSON.
std::string jsonToCbor(const std::string& json_text);

}  // namespace xk
