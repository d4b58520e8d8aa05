// The object through which a run becomes files: it prepares the run directory, keeps the machine
// awake and the run's lock held while the run lasts, writes the run file at the end and brings the
// output directory's ledgers up to date. One thread uses a recorder; destroying it drops its lock
// and its keep-awake hold.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform_utils.h"
#include "core/result.h"
#include "hal/telemetry/host_info.h"
#include "hal/inventory/inventory.h"
#include "records/owner_lock.h"
#include "records/run_document.h"
#include "records/run_options.h"
#include "records/run_paths.h"

namespace xk {

// The host event-log counts and the reader's state (collected or unavailable).
struct HostEventReading {
  HostEventCounts counts;
  ReadingState state = ReadingState::not_supported;
};
using HostEventReader = std::function<HostEventReading()>;

// Linux keeps no event log of driver resets, dirty reboots or stop errors: not_supported.
HostEventReading readHostEvents();

class RunRecorder {
 public:
  // reader answers the host event-log counts at preparation and at the end; readHostEvents when empty.
  explicit RunRecorder(HostEventReader reader = {});

  const RunPaths& paths() const { return m_paths; }
  const RunOptions& options() const { return m_options; }
  // The last document this recorder wrote or tried to write, as JSON text (indent 2).
  std::string lastDocument() const;
  bool holdsLock() const { return m_lock != nullptr; }
  bool keepsAwake() const { return m_awake != nullptr; }

  // Prepares the run directory: assigns the paths, asks the machine to stay awake, creates the output
  // directory and the run's own parts folder (a taken name is drawn again), takes owner.lock, writes
  // the "local-only" marker when uploads are off and reads the host event-log baseline. A folder,
  // lock or marker that cannot be made stops the run (driver_error) and leaves no parts folder behind.
  Result<Unit> prepare(const RunOptions& options);

  // Ends the run directory's life. clean: the lock is released, the journal deleted and the parts
  // folder removed unless it holds a telemetry stream. Not clean: everything stays for recovery, the
  // lock until the recorder is destroyed.
  void finish(bool clean);

  // The run and tool blocks' input as far as the recorder knows it: command, start time, run id and
  // label, profile, soak seconds, redaction, production and labels; verdict Inconclusive.
  RunInfo runInfo() const;
  RunInfo runInfoWithVerdict(Status verdict) const;

  // The end writers. Each first brings the inventory up to date (host event counts, ECC and health
  // after the run, RMA findings), then writes the run file; the error is the run file's, and an
  // exception raised while the document is built reaches the caller.
  // A run that ran here and was not stopped: a card lost on the way makes it a partial document.
  Result<Unit> writeInProcess(const RunInfo& info, Inventory& inventory, const std::vector<ModuleResult>& results);
  // A run the operator stopped: a partial document naming the card, the reason and the steps the
  // run did not reach.
  Result<Unit> writeOperatorStop(const RunInfo& info, Inventory& inventory, const std::vector<ModuleResult>& results,
                                 int32_t gpu_index, const std::string& text,
                                 const std::vector<std::string>& steps_left = {});
  // A run that ended early for the stop's reason: a partial document naming it.
  Result<Unit> writeStopped(const RunInfo& info, Inventory& inventory, const std::vector<ModuleResult>& results,
                            const WorkerOutcome& stop);
  // A run whose steps ran in worker processes: their telemetry is moved beside the run file and
  // their parts merged.
  Result<Unit> writeFinal(const RunInfo& info, Inventory& inventory, const std::vector<std::string>& parts,
                          const std::vector<WorkerOutcome>& outcomes);
  // The machine as the parent of an isolated run saw it, read first by crash recovery.
  Result<Unit> writeInventoryPart(const RunInfo& info, const Inventory& inventory);
  // Keeps text as the last document and writes it as CBOR to the run file (atomicReplace's error).
  Result<Unit> writeRunFile(const std::string& document_text);
  // The same for a sealed document held as a JSON value: its CBOR is written from the value.
  Result<Unit> writeRunDocument(nlohmann::json document);

  // After the run file was written: the specimen's history row and the runs-index entry, as the
  // options ask. One failure is returned as it is; both are joined with "; ", the history's first.
  Result<Unit> updateLedgers(const RunInfo& info, const Inventory& inventory);

  // The baseline read at preparation (not_supported before).
  const HostEventReading& eventBaseline() const { return m_baseline; }
  // Fills the inventory's host event-log block with the baseline and the counts gained during the
  // run; a baseline or a reading that was not collected sets only the state.
  void applyHostEventDelta(Inventory& inventory) const;

 private:
  HostEventReading readEvents() const;
  void refreshInventory(Inventory& inventory) const;
  // Undoes a preparation that failed after the parts folder was made: only what it made goes.
  void discardPartsFolder();

  RunPaths m_paths;
  std::string m_last_document;
  nlohmann::json m_last_json;  // the last document when it was written from its JSON value
  std::shared_ptr<JournalLock> m_lock;
  KeepAwake m_awake;
  RunOptions m_options;
  HostEventReading m_baseline;
  HostEventReader m_reader;
  bool m_parts_created = false;
  std::string m_boot_id;  // the host's boot when the run was prepared
};

// A card's health after the work: ECC and health readings taken again, then the RMA findings.
void refreshHealth(Inventory& inventory);

// Appends the run's entry {"file", "gpu_count", "models", "profile", "run_id", "run_label",
// "schema_version", "tool_commit" (when not empty), "tool_version", "verdict"} to the runs index,
// after the entries of the directory's sealed run files the index lacks (indexMissingRuns).
Result<Unit> appendRunsIndex(const std::string& index_path, const std::string& run_file_name, const RunInfo& info,
                             const Inventory& inventory);

// Adds the history row of a stored run file to its specimen's history. Nothing to do (success) for
// a file that does not read as a document, a run of the "gui" command or a run without specimen id.
Result<Unit> recordSpecimenHistory(const std::string& run_file);

}  // namespace xk
