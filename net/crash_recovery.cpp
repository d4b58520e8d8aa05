#include "net/crash_recovery.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/platform_utils.h"
#include "hal/inventory/os_info.h"
#include "net/outbox.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/merge_parts.h"
#include "records/owner_lock.h"
#include "records/run_directory.h"
#include "records/run_paths.h"
#include "records/run_recorder.h"
#include "records/runs_index.h"
#include "records/stopped_run_narration.h"

namespace xk {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

std::string stringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The facts of a host-crash document: the true operating system of this host, the class, the notes.
DiagFacts hostCrashFacts(const std::string& notes, const std::string& context) {
  const OsInfo os = readOsInfo();
  DiagFacts facts;
  facts.os = os.os;
  facts.os_version = os.version;
  facts.error_class = ErrorClass::host_crash;
  facts.error_text = notes;
  facts.failure_contexts = {context};
  return facts;
}

std::string labelledRunNotes(const nlohmann::json& label, const std::string& narration) {
  std::string notes =
      "host crash during a labeled-faulty run: run.json was never written (the card likely crashed/rebooted the "
      "whole host).";
  const std::string run_id = stringMember(label, "run_id");
  const std::string specimen = stringMember(label, "specimen_id");
  std::string classes;
  std::string note;
  if (auto truth = label.find("ground_truth"); truth != label.end() && truth->is_object()) {
    if (auto list = truth->find("fault_class"); list != truth->end() && list->is_array()) {
      for (const nlohmann::json& item : *list) {
        if (!item.is_string()) continue;
        if (!classes.empty()) classes += ",";
        classes += item.get<std::string>();
      }
    }
    note = stringMember(*truth, "note");
  }
  if (!run_id.empty()) notes += " run_id=" + run_id + ".";
  if (!classes.empty()) notes += " fault_classes=" + classes + ".";
  if (!specimen.empty()) notes += " specimen_id=" + specimen + ".";
  if (!narration.empty()) notes += " last_module=" + narration + ".";
  if (!note.empty()) notes += " note=" + note;
  return notes;
}

// "<orphan> could not be recovered: <reason>; it stays for a later recovery".
std::string unwrittenText(const std::string& orphan, const std::string& reason) {
  return orphan + " could not be recovered: " + reason + "; it stays for a later recovery";
}

bool renameTo(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// The rebuilt record names the parts it left out in run.partial, and is sealed again.
std::string withRefusedParts(const std::string& merged, const CheckedPartDocuments& checked) {
  nlohmann::json document = parseJsonBounded(merged);
  if (!document.is_object() || !document["run"].is_object() || !document["run"]["partial"].is_object()) return merged;
  nlohmann::json& partial = document["run"]["partial"];
  partial["refused_parts"] = checked.refused;
  sealRunDocument(document, false);
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Where the sends of the crash-orphan pass go, read once from the data directory.
struct StoreSends {
  std::string outbox;
  std::string contributor;
  std::string token;
};

StoreSends storeSends() {
  StoreSends sends;
  Result<std::string> dir = dataDir();
  if (!dir) return sends;
  sends.outbox = (fs::path(*dir) / "outbox").string();
  sends.contributor = contributorId(*dir);
  sends.token = readToken(*dir);
  return sends;
}

void recoverOneLabel(const std::string& base, const std::string& server, const BuildInfo& identity,
                     const std::string& token, bool local_only, RecoverySummary& summary, const HttpPoster& poster,
                     int32_t& moved) {
  const bool local = local_only || isLocalOnlyRun(base);
  const std::string label_path = base + kLabelFileSuffix;
  const nlohmann::json label = parseJsonBounded(loadRunJson(label_path));
  if (!label.is_object()) return;
  const std::string narration = narrateInterruptedRun(base, base + kPartsFolderSuffix);
  const DiagFacts facts = hostCrashFacts(labelledRunNotes(label, narration),
                                         "host-crash recovery: orphaned " + fileName(label_path));
  const std::string diag = base + kHostCrashDiagSuffix;
  // A document that could not be written leaves its label in place, to be found again.
  if (Result<Unit> written = writeDiagDocument(diag, identity, facts); !written) {
    summary.failures.push_back(unwrittenText(label_path, written.error().context));
    return;
  }
  if (!local) queueForServer(outboxDirectory(), diag, server, identity.contributor_id, token, poster, summary);
  if (!renameTo(label_path, label_path + kRecoveredSuffix)) return;
  ++moved;
  if (local) ++summary.diags_kept_local;
}

// "same" when the run's documents record the boot this computer is still in, "restarted" when they
// record another, empty when none records one (a run from before boot ids were kept, or redacted)
// or this boot cannot be read.
std::string hostBootSinceRun(const std::vector<std::string>& documents) {
  const std::string now = hostBootId();
  if (now.empty()) return {};
  for (const std::string& text : documents) {
    const nlohmann::json document = parseJsonBounded(text);
    if (!document.is_object()) continue;
    auto run = document.find("run");
    if (run == document.end() || !run->is_object()) continue;
    const std::string recorded = stringMember(*run, "boot_id");
    if (!recorded.empty()) return recorded == now ? "same" : "restarted";
  }
  return {};
}

// The diagnostic's notes of a run that left no result to rebuild it from: every part that could
// hold one was refused (named), or none had been written; the computer kept running or restarted when the run's
// documents say which (boot: hostBootSinceRun).
std::string noResultNotes(const std::vector<std::string>& refused, const std::string& narration,
                          const std::string& boot) {
  std::string notes;
  if (!refused.empty()) {
    notes = "interrupted run whose results are in part files that were refused (no digest of what the run wrote, "
            "or one that does not match): ";
    for (std::size_t i = 0; i < refused.size(); ++i) notes += (i > 0 ? ", " : "") + refused[i];
    notes += "; no other result is left to rebuild the run from.";
  } else {
    notes = "interrupted run with no flushed metrics: it stopped before its first step ended.";
  }
  if (boot == "same")
    notes += " The computer kept running: the program was ended (killed, or it crashed).";
  else if (boot == "restarted")
    notes += " The computer restarted since the run began (host reboot or power loss).";
  else
    notes += " The host may have crashed or restarted, or the program was ended.";
  if (!narration.empty()) notes += " last_module=" + narration + ".";
  return notes;
}

void recoverOneOrphan(const std::string& base, const std::string& server, const StoreSends& sends,
                      const BuildInfo& identity, bool local_only, RecoverySummary& summary,
                      const HttpPoster& poster) {
  const std::string parts = base + kPartsFolderSuffix;
  const bool local = local_only || isLocalOnlyRun(base);
  const bool regained = partsGainedSinceRecovery(parts);
  const CheckedPartDocuments checked = collectCheckedPartDocuments(parts);
  const std::vector<std::string>& documents = checked.texts;
  const std::string narration = narrateInterruptedRun(base, parts);
  const std::string boot = hostBootSinceRun(documents);
  std::string merged;
  if (!documents.empty()) {
    WorkerOutcome stop;
    stop.gpu_index = -1;
    stop.kind = WorkerEnd::interrupted;
    stop.detail = narration.empty() ? "process died before run.json (host crash / TDR reboot)" : narration;
    stop.host_boot = boot;
    // A stop the operator asked for before the process was ended is the operator's.
    if (interruptedRunWasStopped(base, parts)) {
      stop.kind = WorkerEnd::operator_stop;
      stop.detail = "stopped by the operator, then the program was ended before it finished" +
                    (narration.empty() ? std::string() : " (" + narration + ")");
    }
    // A run that stopped itself because it could not keep a result says so, not a crash.
    if (std::string failed = interruptedRunWriteFailure(base, parts); !failed.empty()) {
      stop.kind = WorkerEnd::write_failed;
      stop.detail = std::move(failed);
    }
    // A run whose first step never ended still has its inventory part: the record names the cards
    // and why the run stopped.
    merged = mergePartialRun(documents, stop, false);
    if (!merged.empty() && !checked.refused.empty()) merged = withRefusedParts(merged, checked);
  }
  const std::string diag = base + kHostCrashDiagSuffix;
  for (const std::string& name : checked.refused) {
    const bool undigested =
        std::find(checked.undigested.begin(), checked.undigested.end(), name) != checked.undigested.end();
    summary.warnings.push_back(parts + "/" + name +
                               (undigested ? " carries no digest of what the run wrote, so it may have been edited"
                                           : " is unreadable or not what the run wrote (its digest does not match)") +
                               (merged.empty() ? "; it is left out, and no other result of the run is left to "
                                                 "rebuild its record from"
                                               : "; it is left out of " + fileName(base + kRunFileSuffix)));
  }
  summary.refused_parts += static_cast<int32_t>(checked.refused.size());
  // The refused parts that could hold a step's result: the inventory part never does.
  std::vector<std::string> refused_results;
  for (const std::string& name : checked.refused)
    if (name != kInventoryPartName) refused_results.push_back(name);

  // A run without a document to rebuild it from is told by its diagnostic document.
  if (merged.empty()) {
    if (narration.empty() && refused_results.empty()) return;
    const DiagFacts facts = hostCrashFacts(noResultNotes(refused_results, narration, boot),
                                           "host-crash recovery (no part-file metrics): " + fileName(parts));
    // Not written: nothing counted or queued, and the folder stays an orphan for the next recovery.
    if (Result<Unit> written = writeDiagDocument(diag, identity, facts); !written) {
      summary.failures.push_back(unwrittenText(parts, written.error().context));
      return;
    }
    ++summary.diags_written;
    if (!refused_results.empty()) ++summary.refused_diags;
    const std::string label = base + kLabelFileSuffix;
    const bool labelled = exists(label) || exists(label + kRecoveredSuffix);
    if (!labelled) ++summary.unlabelled_diags;
    if (local) {
      ++summary.diags_kept_local;
      if (!labelled) ++summary.unlabelled_diags_kept_local;
    } else {
      queueForServer(sends.outbox, diag, server, sends.contributor, sends.token, poster, summary);
    }
    moveWorkerTelemetry(parts, base);
    renameTo(parts, parts + kRecoveredSuffix);
    return;
  }

  const std::string run_file = base + kRunFileSuffix;
  if (Result<Unit> written = atomicReplace(run_file, jsonToCbor(merged)); !written) {
    summary.failures.push_back(unwrittenText(parts, written.error().context));
    return;
  }
  ++summary.partials_written;
  summary.partial_runs.push_back({run_file, local});
  moveWorkerTelemetry(parts, base);
  // The folder's evidence stays under its ".recovered" name; a folder that cannot be renamed is
  // marked instead, so that only results reaching it later make it an orphan again.
  if (!renameTo(parts, parts + kRecoveredSuffix) && !markPartsRecovered(parts))
    summary.warnings.push_back("could not mark " + parts + " as recovered; a later recovery may rebuild " + run_file);
  if (regained)
    summary.warnings.push_back(parts + " gained results after " + fileName(run_file) +
                               " was recovered from it; recovered it again with them");
  if (Result<Unit> indexed = indexMissingRuns((fs::path(base).parent_path() / kRunsIndexName).string()); !indexed)
    summary.warnings.push_back(indexed.error().context);
  // The run file is written and queued before the history is touched, so a history failure cannot
  // cost the recovered run its place in the outbox.
  if (local) {
    ++summary.partials_kept_local;
  } else {
    queueForServer(sends.outbox, run_file, server, sends.contributor, sends.token, poster, summary);
  }
  if (regained) return;  // the history row of the first recovery stands
  try {
    if (Result<Unit> history = recordSpecimenHistory(run_file); !history) {
      summary.warnings.push_back(history.error().context);
    }
  } catch (const std::exception& e) {
    summary.warnings.push_back(e.what());
  }
}

bool indexNamesFile(const std::string& index_path, const std::string& file_name) {
  for (const nlohmann::json& entry : readRecordLog(index_path)) {
    auto file = entry.find("file");
    if (file != entry.end() && file->is_string() && *file == file_name) return true;
  }
  return false;
}

// Whether the sealed record says that every worker ended as the run meant (the run would then have
// removed its parts folder itself).
bool workersEndedCleanly(const nlohmann::json& document) {
  auto run = document.find("run");
  if (run == document.end() || !run->is_object()) return true;
  auto partial = run->find("partial");
  if (partial == run->end() || !partial->is_object()) return true;
  auto workers = partial->find("workers");
  if (workers == partial->end() || !workers->is_array()) return true;
  for (const nlohmann::json& worker : *workers) {
    const std::string disposition = worker.is_object() ? stringMember(worker, "disposition") : std::string();
    if (disposition != "ok" && disposition != "operator_stop") return false;
  }
  return true;
}

// Whether the sealed record is the one a check writes as it begins: the cards and no result.
bool isInProgressRecord(const nlohmann::json& document) {
  auto run = document.find("run");
  if (run == document.end() || !run->is_object()) return false;
  auto partial = run->find("partial");
  if (partial == run->end() || !partial->is_object()) return false;
  auto in_progress = partial->find("in_progress");
  return in_progress != partial->end() && in_progress->is_boolean() && in_progress->get<bool>();
}

// A run killed after its run file was sealed: the file joins the folder's runs index, and the parts
// folder, journal and worker clock the run would have removed go (a folder kept as the evidence of a
// failed worker stays). A run file whose seal does not verify is left as it is, with a warning.
void completeSealedRun(const std::string& base, RecoverySummary& summary) {
  const std::string run_file = base + kRunFileSuffix;
  const std::string parts = base + kPartsFolderSuffix;
  const std::string text = loadRunJson(run_file);
  const std::string hash = integrityHashOf(text);
  if (hash.empty() || verifyIntegrity(text) != hash) {
    summary.warnings.push_back(run_file + " does not verify against its seal; " + fileName(parts) +
                               " beside it is left as it is");
    return;
  }
  const std::string index = (fs::path(base).parent_path() / kRunsIndexName).string();
  const nlohmann::json document = parseJsonBounded(text);
  const nlohmann::json entry = runsIndexEntryOf(fileName(run_file), document);
  const bool unfinished = isInProgressRecord(document);
  bool counted = false;
  if (!entry.is_discarded() && !indexNamesFile(index, fileName(run_file))) {
    Result<Unit> indexed = appendRecordLog(index, entry);
    if (!indexed) {
      summary.failures.push_back(unwrittenText(parts, indexed.error().context));
      return;
    }
    ++summary.sealed_runs_indexed;
    if (unfinished) {
      ++summary.unfinished_runs;
      counted = true;
    }
  }
  if (workersEndedCleanly(document)) {
    moveWorkerTelemetry(parts, base);
    for (const std::string& file : {base + kJournalSuffix, base + kJournalSuffix + std::string(".clock")}) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    std::error_code ec;
    fs::remove_all(parts, ec);
    if (!exists(parts)) {
      ++summary.sealed_parts_removed;
      if (unfinished && !counted) ++summary.unfinished_runs;
    } else {
      summary.failures.push_back(unwrittenText(parts, "cannot remove it: " + ec.message()));
    }
  }
}

}  // namespace

int32_t RecoverySummary::outcomeClass(const std::string& server) const {
  if (queue_failed > 0) return 2;
  if (server.empty()) return 0;
  if (queued > 0 || (sent == 0 && refused == 0)) return 2;
  if (refused > 0) return 3;
  return 1;
}

const char* RecoverySummary::outcomeKey(const std::string& server) const {
  switch (outcomeClass(server)) {
    case 1: return "recover.sent";
    case 3: return "recover.refused";
    default: return "recover.queued";
  }
}

void RecoverySummary::add(const RecoverySummary& other) {
  diags_written += other.diags_written;
  partials_written += other.partials_written;
  sent += other.sent;
  queued += other.queued;
  refused += other.refused;
  queue_failed += other.queue_failed;
  diags_kept_local += other.diags_kept_local;
  partials_kept_local += other.partials_kept_local;
  unlabelled_diags += other.unlabelled_diags;
  unlabelled_diags_kept_local += other.unlabelled_diags_kept_local;
  leftovers_removed += other.leftovers_removed;
  sealed_runs_indexed += other.sealed_runs_indexed;
  sealed_parts_removed += other.sealed_parts_removed;
  unfinished_runs += other.unfinished_runs;
  refused_diags += other.refused_diags;
  refused_parts += other.refused_parts;
  runs_in_use += other.runs_in_use;
  reports_written += other.reports_written;
  partial_runs.insert(partial_runs.end(), other.partial_runs.begin(), other.partial_runs.end());
  failures.insert(failures.end(), other.failures.begin(), other.failures.end());
  warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
}

RecoverySummary recoverOrphans(const std::string& folder, const std::string& server, const BuildInfo& identity,
                               const std::string& token, bool local_only, const HttpPoster& poster) {
  RecoverySummary summary;
  summary.diags_written = recoverLabeledRuns(folder, server, identity, token, local_only, summary, poster);
  recoverCrashOrphans(folder, server, summary, identity, local_only, poster);
  for (const std::string& base : findPartsBesideRunFiles(folder)) {
    try {
      completeSealedRun(base, summary);
    } catch (const std::exception&) {
      // As for orphans: the next run is still handled.
    }
  }
  summary.leftovers_removed = removeLeftovers(folder);
  summary.runs_in_use = countRunsInUse(folder);
  return summary;
}

int32_t recoverLabeledRuns(const std::string& folder, const std::string& server, const BuildInfo& identity,
                           const std::string& token, bool local_only, RecoverySummary& summary,
                           const HttpPoster& poster) {
  int32_t moved = 0;
  for (const std::string& base : findLabelledOrphans(folder)) {
    try {
      recoverOneLabel(base, server, identity, token, local_only, summary, poster, moved);
    } catch (const std::exception&) {
      // One orphan's trouble never stops the others; this one is met again next time.
    }
  }
  return moved;
}

void recoverCrashOrphans(const std::string& folder, const std::string& server, RecoverySummary& summary,
                         const BuildInfo& identity, bool local_only, const HttpPoster& poster) {
  const std::vector<std::string> orphans = listCrashOrphans(folder);
  if (orphans.empty()) return;
  const StoreSends sends = storeSends();
  for (const std::string& base : orphans) {
    try {
      recoverOneOrphan(base, server, sends, identity, local_only, summary, poster);
    } catch (const std::exception&) {
      // As above: the next orphan is still handled.
    }
  }
}

void queueForServer(const std::string& outbox_dir, const std::string& file, const std::string& server,
                    const std::string& contributor, const std::string& token, const HttpPoster& poster,
                    RecoverySummary& summary) {
  if (outbox_dir.empty()) {
    ++summary.queue_failed;
    return;
  }
  std::string queued;
  if (!enqueueOutbox(outbox_dir, file, &queued)) {
    ++summary.queue_failed;
    return;
  }
  if (server.empty()) {
    ++summary.queued;
    return;
  }
  flushOutbox(outbox_dir, server, contributor, poster, token);
  if (exists(queued)) {
    ++summary.queued;
  } else if (exists((fs::path(outbox_dir) / "rejected" / fs::path(queued).filename()).string())) {
    ++summary.refused;
  } else {
    ++summary.sent;
  }
}

std::vector<std::string> listCrashOrphans(const std::string& folder) { return findOrphanPartsDirs(folder); }

int32_t countForeignOrphans(const std::string& folder) { return countForeignRuns(folder); }

bool runOwnedByLiveProcess(const std::string& base) {
  return partsFolderInUse(base + kPartsFolderSuffix);
}

bool isLocalOnlyRun(const std::string& base) {
  const std::string parts = base + kPartsFolderSuffix;
  return exists((fs::path(parts) / kLocalOnlyName).string()) ||
         exists((fs::path(parts + kRecoveredSuffix) / kLocalOnlyName).string());
}

std::string outboxDirectory() {
  Result<std::string> dir = dataDir();
  return dir ? (fs::path(*dir) / "outbox").string() : std::string();
}

}  // namespace xk
