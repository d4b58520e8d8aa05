// The object through which a run becomes files: it prepares the run directory, keeps the machine
// awake and the run's lock held while the run lasts, writes the run file at the end and brings the
// output directory's ledgers up to date. One thread uses a recorder; destroying it drops its lock
// and its keep-awake hold.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/platform_utils.h"
#include "core/result.h"
#include "hal/host_info.h"
#include "hal/inventory.h"
#include "records/owner_lock.h"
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
  const std::string& lastDocument() const { return m_last_document; }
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

  // The baseline read at preparation (not_supported before).
  const HostEventReading& eventBaseline() const { return m_baseline; }
  // Fills the inventory's host event-log block with the baseline and the counts gained during the
  // run; a baseline or a reading that was not collected sets only the state.
  void applyHostEventDelta(Inventory& inventory) const;

 private:
  HostEventReading readEvents() const;
  // Undoes a preparation that failed after the parts folder was made: only what it made goes.
  void discardPartsFolder();

  RunPaths m_paths;
  std::string m_last_document;
  std::shared_ptr<JournalLock> m_lock;
  KeepAwake m_awake;
  RunOptions m_options;
  HostEventReading m_baseline;
  HostEventReader m_reader;
  bool m_parts_created = false;
};

}  // namespace xk
