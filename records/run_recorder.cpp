#include "records/run_recorder.h"

#include <algorithm>
#include <system_error>

#include "core/atomic_replace.h"
#include "core/platform.h"
#include "core/platform_utils.h"
#include "core/texts.h"
#include "judge/card/ras_findings.h"
#include "records/cbor_document.h"
#include "records/fault_label.h"
#include "records/integrity/record_log.h"
#include "records/merge_parts.h"
#include "records/run_directory.h"
#include "records/run_queries.h"
#include "records/runs_index.h"
#include "records/specimen_history.h"

namespace xk {
namespace fs = std::filesystem;

HostEventReading readHostEvents() { return HostEventReading{}; }

RunRecorder::RunRecorder(HostEventReader reader) : m_reader(std::move(reader)) {}

HostEventReading RunRecorder::readEvents() const { return m_reader ? m_reader() : readHostEvents(); }

Result<Unit> RunRecorder::prepare(const RunOptions& options) {
  finish(false);
  m_lock.reset();
  m_awake.reset();
  m_paths = RunPaths{};
  m_last_document.clear();
  m_last_json = nlohmann::json();
  m_baseline = HostEventReading{};
  m_parts_created = false;
  m_options = options;
  m_boot_id = hostBootId();

  const int64_t now = unixMsNow();
  m_paths = options.automatic_name
                ? automaticRunPaths(now, options.output_dir,
                                    options.run_label.empty() ? options.default_label : options.run_label,
                                    drawRunRandom())
                : explicitRunPaths(now, options.explicit_run_path);
  m_awake = keepAwake();

  Result<RunPaths> created = createPartsFolder(m_paths, options.automatic_name);
  if (!created) {
    m_awake.reset();
    return makeError(FailureKind::driver_error,
                     "cannot create the run folder " + m_paths.parts_dir.string() + ": " + created.error().context);
  }
  m_paths = *created;
  m_parts_created = true;

  const std::string lock_path = (m_paths.parts_dir / kOwnerLockName).string();
  OwnerLockResult lock = acquireOwnerLock(lock_path);
  if (!lock.lock) {
    discardPartsFolder();
    return makeError(FailureKind::driver_error, "cannot lock " + lock_path + ": " + lock.error);
  }
  m_lock = std::move(lock.lock);

  if (options.no_upload) {
    const std::string marker = (m_paths.parts_dir / kLocalOnlyName).string();
    Result<Unit> written = atomicReplace(marker, "--no-upload\n");
    if (!written) {
      discardPartsFolder();
      return makeError(FailureKind::driver_error, "cannot mark the run local-only: " + written.error().context);
    }
  }

  const CollectOptions& labels = options.labels;
  if (options.write_label_file && (!labels.specimen_id.empty() || !labels.fault_labels.empty() || !labels.note.empty())) {
    const std::string label_file = (m_paths.output_dir / (m_paths.file_stem + kLabelFileSuffix)).string();
    (void)writeFaultLabel(label_file, m_paths.run_id, options.tool_version, labels, m_paths.start_ms);
  }

  m_baseline = readEvents();
  return Unit{};
}

void RunRecorder::discardPartsFolder() {
  m_lock.reset();
  m_awake.reset();
  os::removeFile((m_paths.parts_dir / kOwnerLockName).string());
  std::error_code ec;
  fs::remove(m_paths.parts_dir, ec);  // only when nothing else got in
  m_parts_created = false;
}

void RunRecorder::finish(bool clean) {
  if (!clean || !m_parts_created) return;
  m_lock.reset();
  if (!m_paths.journal.empty()) os::removeFile(m_paths.journal);
  std::error_code ec;
  bool holds_stream = false;
  for (fs::directory_iterator it(m_paths.parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (endsWith(it->path().filename().string(), kTelemetrySuffix)) holds_stream = true;
  }
  if (!holds_stream) fs::remove_all(m_paths.parts_dir, ec);
  m_parts_created = false;
}

void RunRecorder::applyHostEventDelta(Inventory& inventory) const {
  OsEventLog& log = inventory.host.os_event_log;
  if (m_baseline.state != ReadingState::collected) {
    log.state = m_baseline.state;
    return;
  }
  const HostEventReading now = readEvents();
  if (now.state != ReadingState::collected) {
    log.state = now.state;
    return;
  }
  log.state = ReadingState::collected;
  log.recent = m_baseline.counts;
  auto gained = [](int32_t later, int32_t earlier) { return later > earlier ? later - earlier : 0; };
  const HostEventCounts& a = m_baseline.counts;
  const HostEventCounts& b = now.counts;
  log.during_run.host_driver_reset_count = gained(b.host_driver_reset_count, a.host_driver_reset_count);
  log.during_run.host_gpu_driver_error_count = gained(b.host_gpu_driver_error_count, a.host_gpu_driver_error_count);
  log.during_run.host_dirty_reboot_count = gained(b.host_dirty_reboot_count, a.host_dirty_reboot_count);
  log.during_run.host_stop_error_count = gained(b.host_stop_error_count, a.host_stop_error_count);
  log.during_run.host_machine_check_uncorrectable_count =
      gained(b.host_machine_check_uncorrectable_count, a.host_machine_check_uncorrectable_count);
}

}  // namespace xk

namespace xk {

using nlohmann::json;

RunInfo RunRecorder::runInfo() const {
  RunInfo info;
  info.command = m_options.command;
  info.generated_at_unix_ms = m_paths.start_ms;
  info.run_id = m_paths.run_id;
  info.run_label = m_paths.run_label;
  info.profile = m_options.profile;
  info.soak_profile_s = m_options.soak_profile_s;
  info.soak_override_s = m_options.soak_override_s;
  info.work_scaling = m_options.work_scaling;
  info.redacted = m_options.redacted;
  info.production = m_options.production;
  info.labels = m_options.labels;
  info.boot_id = m_boot_id;
  return info;
}

RunInfo RunRecorder::runInfoWithVerdict(Status verdict) const {
  RunInfo info = runInfo();
  info.verdict = verdict;
  return info;
}

void refreshHealth(Inventory& inventory) {
  inventory.captureEccAfterRun();
  inventory.captureHealthAfterRun();
  attachRasFindings(inventory);
}

void RunRecorder::refreshInventory(Inventory& inventory) const {
  applyHostEventDelta(inventory);
  refreshHealth(inventory);
}

std::string RunRecorder::lastDocument() const {
  if (!m_last_json.is_null()) return m_last_json.dump(2, ' ', false, json::error_handler_t::replace);
  return m_last_document;
}

Result<Unit> RunRecorder::writeRunFile(const std::string& document_text) {
  m_last_json = json();
  m_last_document = document_text;
  return atomicReplace(m_paths.run_file.string(), jsonToCbor(document_text));
}

Result<Unit> RunRecorder::writeRunDocument(json document) {
  m_last_document.clear();
  m_last_json = std::move(document);
  return atomicReplace(m_paths.run_file.string(), documentToCbor(m_last_json));
}

Result<Unit> RunRecorder::writeInProcess(const RunInfo& info, Inventory& inventory,
                                         const std::vector<ModuleResult>& results) {
  refreshInventory(inventory);
  const DeviceLostFailure lost = findDeviceLostFailure(results);
  json document = buildRunDocumentJson(info, inventory, results);
  if (lost.gpu < 0) return writeRunDocument(std::move(document));
  return writeRunFile(mergePartialRun({document.dump(2, ' ', false)},
                                      WorkerOutcome{lost.gpu, WorkerEnd::device_lost, lost.text, {}}, true));
}

Result<Unit> RunRecorder::writeOperatorStop(const RunInfo& info, Inventory& inventory,
                                            const std::vector<ModuleResult>& results, int32_t gpu_index,
                                            const std::string& text, const std::vector<std::string>& steps_left) {
  return writeStopped(info, inventory, results, WorkerOutcome{gpu_index, WorkerEnd::operator_stop, text, steps_left});
}

Result<Unit> RunRecorder::writeStopped(const RunInfo& info, Inventory& inventory,
                                       const std::vector<ModuleResult>& results, const WorkerOutcome& stop) {
  refreshInventory(inventory);
  const std::string document = buildRunDocument(info, inventory, results);
  return writeRunFile(mergePartialRun({document}, stop, true));
}

Result<Unit> RunRecorder::writeFinal(const RunInfo& info, Inventory& inventory, const std::vector<std::string>& parts,
                                     const std::vector<WorkerOutcome>& outcomes) {
  moveWorkerTelemetry(m_paths.parts_dir, m_paths.output_dir / m_paths.file_stem);
  refreshInventory(inventory);
  return writeRunDocument(mergeWorkerPartsJson(info, inventory, parts, outcomes));
}

Result<Unit> RunRecorder::writeInventoryPart(const RunInfo& info, const Inventory& inventory) {
  return writeRunArtifact((m_paths.parts_dir / kInventoryPartName).string(), info, inventory, {});
}

Result<Unit> RunRecorder::updateLedgers(const RunInfo& info, const Inventory& inventory) {
  Result<Unit> history = Unit{};
  if (m_options.record_history) history = recordSpecimenHistory(m_paths.run_file.string());
  Result<Unit> index = Unit{};
  if (m_options.append_runs_index) {
    RunInfo shown = info;
    const json stored = json::parse(loadRunJson(m_paths.run_file.string()), nullptr, false);
    if (stored.is_object() && stored.contains("run") && stored["run"].is_object()) {
      const auto verdict = stored["run"].find("verdict");
      if (verdict != stored["run"].end() && verdict->is_string()) {
        const std::string v = verdict->get<std::string>();
        if (v == "Pass") shown.verdict = Status::Pass;
        if (v == "Warning") shown.verdict = Status::Warning;
        if (v == "Fail") shown.verdict = Status::Fail;
        if (v == "Inconclusive") shown.verdict = Status::Inconclusive;
      }
    }
    index = appendRunsIndex(m_paths.runs_index.string(), m_paths.run_file_name, shown, inventory);
  }
  if (history && index) return Unit{};
  if (!history && !index) {
    return makeError(FailureKind::driver_error, history.error().context + "; " + index.error().context);
  }
  return history ? index.error() : history.error();
}

Result<Unit> appendRunsIndex(const std::string& index_path, const std::string& run_file_name, const RunInfo& info,
                             const Inventory& inventory) {
  json models = json::array();
  for (const GpuInfo& card : inventory.gpus) {
    const std::string& model = card.ctx.props.model;
    if (std::find(models.begin(), models.end(), json(model)) == models.end()) models.push_back(model);
  }
  json entry = {{"file", run_file_name},
                {"gpu_count", inventory.gpus.size()},
                {"models", std::move(models)},
                {"profile", info.profile},
                {"run_id", info.run_id},
                {"run_label", info.run_label},
                {"schema_version", kRunDocumentSchema},
                {"tool_version", info.tool_version},
                {"verdict", statusName(info.verdict)}};
  if (!info.tool_commit.empty()) entry["tool_commit"] = info.tool_commit;
  // Runs the index lost (a process that died before its entry, a run rebuilt by recovery) come first.
  Result<Unit> caught_up = indexMissingRuns(index_path, run_file_name);
  Result<Unit> appended = appendRecordLog(index_path, entry);
  return appended ? caught_up : appended;
}

Result<Unit> recordSpecimenHistory(const std::string& run_file) {
  const json document = json::parse(loadRunJson(run_file), nullptr, false);
  if (!document.is_object()) return Unit{};
  const auto run = document.find("run");
  if (run == document.end() || !run->is_object()) return Unit{};
  const auto command = run->find("command");
  if (command != run->end() && command->is_string() && *command == "gui") return Unit{};
  std::string specimen;
  const auto label = run->find("fault_label");
  if (label != run->end() && label->is_object()) {
    const auto id = label->find("specimen_id");
    if (id != label->end() && id->is_string()) specimen = id->get<std::string>();
  }
  if (specimen.empty()) return Unit{};
  Result<std::string> recorded = recordHistoryRow(specimen, buildHistoryRow(document));
  if (!recorded) {
    return makeError(FailureKind::driver_error,
                     std::string(tr("cli.history.not_recorded")) + " (" + recorded.error().context + ")");
  }
  return Unit{};
}

}  // namespace xk
