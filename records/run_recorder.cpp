#include "records/run_recorder.h"

#include <system_error>

#include "core/atomic_replace.h"
#include "core/platform.h"
#include "records/run_directory.h"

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
  m_baseline = HostEventReading{};
  m_parts_created = false;
  m_options = options;

  const int64_t now = unixMsNow();
  m_paths = options.automatic_name
                ? automaticRunPaths(now, options.output_dir,
                                    options.run_label.empty() ? options.default_label : options.run_label,
                                    drawRunRandom())
                : explicitRunPaths(now, options.explicit_run_path);
  m_awake = keepAwake();

  Result<RunPaths> created = createPartsFolder(m_paths, options.automatic_name);
  if (!created) {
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

  m_baseline = readEvents();
  return Unit{};
}

void RunRecorder::discardPartsFolder() {
  m_lock.reset();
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
