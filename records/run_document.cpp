#include "records/run_document.h"

#include <nlohmann/json.hpp>

#include "hal/card_authenticity.h"

namespace xk {

namespace {

using nlohmann::json;

json toolBlock(const RunInfo& info) {
  json tool = {{"name", "quenvale"}, {"version", info.tool_version}};
  if (!info.tool_commit.empty()) tool["commit"] = info.tool_commit;
  if (!info.tool_built.empty()) tool["built"] = info.tool_built;
  if (info.tool_dirty) tool["dirty"] = true;
  return tool;
}

json runBlock(const RunInfo& info) {
  Status verdict = info.verdict;
  if (info.in_progress && (verdict == Status::Pass || verdict == Status::Warning)) verdict = Status::Inconclusive;
  json run = {{"command", info.command}, {"verdict", statusName(verdict)}};
  if (info.in_progress) run["partial"] = {{"incomplete", true}, {"in_progress", true}};
  if (info.generated_at_unix_ms > 0) run["generated_at_unix_ms"] = info.generated_at_unix_ms;
  if (!info.run_id.empty()) run["run_id"] = info.run_id;
  if (!info.run_label.empty()) run["run_label"] = info.run_label;
  if (!info.profile.empty()) run["profile"] = info.profile;
  if (info.soak_profile_s >= 0) run["soak_profile_s"] = info.soak_profile_s;
  if (info.soak_override_s > 0) run["soak_override_s"] = info.soak_override_s;
  if (info.redacted) run["redacted"] = true;
  if (info.production) run["production"] = true;
  if (info.driver_reset_detected) run["driver_reset_detected"] = true;
  if (!info.specimen_id.empty() || !info.fault_classes.empty() || !info.note.empty()) {
    json label = {{"fault_classes", info.fault_classes}};
    if (!info.specimen_id.empty()) label["specimen_id"] = info.specimen_id;
    if (!info.note.empty()) label["note"] = info.note;
    run["fault_label"] = label;
  }
  return run;
}

}  // namespace

std::string buildRunDocument(const RunInfo& info, const Inventory& inventory, const std::vector<ModuleResult>& results) {
  json gpus = json::array();
  for (const GpuInfo& card : inventory.gpus) gpus.push_back({{"index", card.ctx.index}});
  json modules = json::array();
  for (const ModuleResult& result : results) {
    modules.push_back({{"module", result.module}, {"stage", result.stage}, {"status", statusName(result.status)}});
  }
  json document = {{"schema_version", kRunDocumentSchema},
                   {"tool", toolBlock(info)},
                   {"run", runBlock(info)},
                   {"host", json::object()},
                   {"gpus", gpus},
                   {"modules", modules},
                   {"assessment", json::object()}};
  document["assessment"]["authenticity"] = assessAuthenticity(document);
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string jsonToCbor(const std::string& json_text) {
  std::vector<uint8_t> bytes = json::to_cbor(json::parse(json_text));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace xk
