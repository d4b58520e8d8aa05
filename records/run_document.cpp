/*
 * Turns a run's settings, inventory and module results into one sealed JSON document and stores
 * it. buildRunDocumentJson is the common path: it assembles the blocks, derives the assessment
 * from them, repairs the strings and seals last, and that order matters. buildRunDocument returns
 * the result as text, while writeRunArtifact turns it into part file bytes and hands them to
 * atomicReplace. Most optional fields are left out when unset, so readers must treat a missing key
 * as "not given" or false.
 */
#include "records/run_document.h"

#include <exception>

#include "core/atomic_replace.h"
#include "judge/assessment.h"
#include "records/integrity/canonical_form.h"
#include "records/part_digest.h"
#include "records/gpu_record.h"
#include "records/host_block.h"
#include "records/integrity/integrity.h"
#include "records/modules_block.h"

namespace xk {

using nlohmann::json;

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. A value
// outside the enumeration falls through to "crashed". The names are stored in documents, so
// changing one changes what readers of the files find.
const char* workerEndName(WorkerEnd end) {
  switch (end) {
    case WorkerEnd::ok:
      return "ok";
    case WorkerEnd::operator_stop:
      return "operator_stop";
    case WorkerEnd::device_lost:
      return "device_lost";
    case WorkerEnd::crashed:
      return "crashed";
    case WorkerEnd::timeout:
      return "timeout";
    case WorkerEnd::spawn_failed:
      return "spawn_failed";
    case WorkerEnd::write_failed:
      return "write_failed";
    case WorkerEnd::missing:
      return "missing";
    case WorkerEnd::interrupted:
      return "interrupted";
  }
  return "crashed";
}

json workerOutcomeToJson(const WorkerOutcome& outcome) {
  json o = {{"gpu_index", outcome.gpu_index}, {"disposition", workerEndName(outcome.kind)}, {"detail", outcome.detail}};
  if (!outcome.steps_left.empty()) o["steps_left"] = outcome.steps_left;
  if (!outcome.host_boot.empty()) o["host_boot"] = outcome.host_boot;
  return o;
}

json toolBlock(const RunInfo& info) {
  json tool = {{"name", "quenvale"}, {"version", info.tool_version}};
  if (!info.tool_commit.empty()) tool["commit"] = info.tool_commit;
  if (!info.tool_built.empty()) tool["built"] = info.tool_built;
  if (info.tool_dirty) tool["dirty"] = true;
  return tool;
}

json workScaleToJson(const WorkScaling& scaling) {
  json knobs = json::object();
  for (const ScaledKnob& k : scaling.knobs) knobs[k.knob] = {{"profile", k.profile_value}, {"run", k.run_value}};
  for (const std::vector<ScaledRepetition>* rows : {&scaling.soak, &scaling.pulse, &scaling.perf, &scaling.transfer}) {
    // Knobs and the four lists share one object keyed by name, so names must differ across them: a
    // later row replaces an earlier one of the same name. Only repetitions carry a "floor".
    for (const ScaledRepetition& r : *rows)
      knobs[r.name] = {{"profile", r.profile_value}, {"run", r.run_value}, {"floor", r.floor}};
  }
  return {{"scale", scaling.scale}, {"knobs", std::move(knobs)}};
}

json runBlock(const RunInfo& info) {
  Status verdict = info.verdict;
  // Only the local copy changes. Results so far cannot vouch for work that is still to come,
  // whereas a failure already seen stands.
  if (info.in_progress && (verdict == Status::Pass || verdict == Status::Warning)) verdict = Status::Inconclusive;
  json run = {{"command", info.command}, {"verdict", statusName(verdict)}};
  if (info.in_progress) run["partial"] = {{"incomplete", true}, {"in_progress", true}};
  if (info.generated_at_unix_ms > 0) run["generated_at_unix_ms"] = info.generated_at_unix_ms;
  if (!info.run_id.empty()) run["run_id"] = info.run_id;
  if (!info.run_label.empty()) run["run_label"] = info.run_label;
  if (!info.profile.empty()) run["profile"] = info.profile;
  // Zero is a real profile value here and only a negative one means unset, while an override of
  // zero means none. With 0 and 0 the block gets "soak_profile_s": 0 and no override.
  if (info.soak_profile_s >= 0) run["soak_profile_s"] = info.soak_profile_s;
  if (info.soak_override_s > 0) run["soak_override_s"] = info.soak_override_s;
  if (info.work_scaling.scaled()) run["work_scale"] = workScaleToJson(info.work_scaling);
  if (info.redacted) run["redacted"] = true;
  if (info.production) run["production"] = true;
  if (info.driver_reset_detected) run["driver_reset_detected"] = true;
  if (!info.boot_id.empty() && !info.redacted) run["boot_id"] = info.boot_id;
  const CollectOptions& labels = info.labels;
  if (!labels.specimen_id.empty() || !labels.fault_labels.empty() || !labels.note.empty()) {
    // Once any label is given, "fault_classes" is written even if it is empty, for example when
    // there is only a note.
    json label = {{"fault_classes", labels.fault_labels}};
    if (!labels.specimen_id.empty()) label["specimen_id"] = labels.specimen_id;
    if (!labels.note.empty()) label["note"] = labels.note;
    run["fault_label"] = std::move(label);
  }
  return run;
}

json buildRunDocumentJson(const RunInfo& info, const Inventory& inventory, const std::vector<ModuleResult>& results) {
  // Starting from an array makes a run without cards write [] instead of null; the same holds for
  // modules.
  json gpus = json::array();
  for (const GpuInfo& card : inventory.gpus) gpus.push_back(inventoryToJson(card, info.redacted));
  json modules = json::array();
  for (const ModuleResult& result : results) modules.push_back(moduleResultToJson(result));

  json document = json::object();
  document["schema_version"] = kRunDocumentSchema;
  document["tool"] = toolBlock(info);
  document["run"] = runBlock(info);
  document["host"] = hostToJson(inventory.host, info.production);
  document["gpus"] = std::move(gpus);
  document["modules"] = std::move(modules);
  // The assessment is computed from the document itself, so the blocks above have to be in place
  // first.
  document["assessment"] = buildAssessment(document);
  // Has to come before the seal, because a string changed afterwards would no longer match what
  // was sealed. It also matters for dump, which by default throws on invalid UTF-8.
  sanitizeStringValues(document);
  sealRunDocument(document, true);
  return document;
}

std::string buildRunDocument(const RunInfo& info, const Inventory& inventory, const std::vector<ModuleResult>& results) {
  // An exception thrown while building reaches the caller here, unlike in writeRunArtifact.
  return buildRunDocumentJson(info, inventory, results).dump(2, ' ', false);
}

Result<Unit> writeRunArtifact(const std::string& path, const RunInfo& info, const Inventory& inventory,
                              const std::vector<ModuleResult>& results) {
  std::string bytes;
  try {
    // The complete bytes exist in memory before the path is touched, so a failed build leaves a
    // file already stored there as it was.
    bytes = partFileBytes(buildRunDocumentJson(info, inventory, results));
  } catch (const std::exception& e) {
    return makeError(FailureKind::driver_error, std::string("could not build the run document: ") + e.what());
  }
  return atomicReplace(path, bytes);
}

}  // namespace xk
