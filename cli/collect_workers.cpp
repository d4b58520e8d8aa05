/*
 * Runs a collect in worker processes and turns what the workers leave behind into one run file, a
 * PDF report, a console summary and, where configured, an upload. Both entry points build the same
 * SupervisorOptions, install the stop handler, let the supervisor run the workers, and then pass
 * its documents and outcomes through writeMergedRun. The order after that matters: the run file
 * must exist before the report, the result screen and the upload, which all take its path. If the
 * merged file can't be written, both return early through showUnwrittenRun, and none of those
 * later steps happen.
 */
#include "cli/collect_workers.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "cli/stop_journal.h"
#include "core/program_path.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/sim/sim_runtime.h"
#include "modules/module_registry.h"
#include "net/part_uploader.h"
#include "net/run_upload.h"
#include "net/upload_server.h"
#include "records/modules_block.h"
#include "records/run_queries.h"
#include "runner/worker_supervisor.h"
#include "report/pdf_report.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/test_banner.h"

namespace xk {

namespace {

// Fills the options both entry points share. The watchdog isn't set here: each caller must assign
// watchdog_ms afterwards, and the isolated run adds its two seeds as well. The module factory
// captures the vendor and the lookup by value, so the planner can still call it after this
// function has returned.
SupervisorOptions supervisorOptionsFor(const CliOptions& options, const CollectRun& run, Vendor factory_vendor,
                                       const ModuleLookup& lookup) {
  SupervisorOptions s;
  s.program_path = modulePath();
  s.profile = run.profile;
  s.soak_s = run.soak_s;
  s.plan = workerPlanner(run.plan, run.inventory, [factory_vendor, lookup](const std::vector<GpuContext>& cards) {
    return moduleFactoryFor(factory_vendor, cards, lookup);
  });
  s.redact = options.redact;
  s.production = options.production;
  s.run_info = run.recorder.runInfo();
  s.stop_requested = stopRequested;
  s.machine_clock_scale = machineClockScale();
  s.stop_notice = [](const std::string& line) {
    // The line goes through "%s" because it is data, and a percent sign in it must not be read as
    // a format. The flush shows the notice at once even when stdout is buffered.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  return s;
}

// 64 bits of two 32-bit draws, the first in the high half.
uint64_t freshSeed(std::random_device& device) {
  // The two draws are separate statements because C++ doesn't fix the order in which the operands
  // of | are evaluated. The variable is 64 bits wide, so the shift by 32 keeps the whole first
  // draw: draws of 1 and 2 give 0x0000000100000002.
  uint64_t high = device();
  return high << 32 | static_cast<uint32_t>(device());
}

// A stop by the operator counts as a clean end, so it neither triggers the unclean-worker messages
// nor keeps finish() from being told that the run went well.
bool endedCleanly(const WorkerOutcome& outcome) { return outcome.kind == WorkerEnd::ok || outcome.kind == WorkerEnd::operator_stop; }

// The merged run file; on success the ledgers are brought up to date (a failure warns, and
// ledgers_ok says so).
Result<Unit> writeMergedRun(CollectRun& run, const SupervisorResult& result, RunInfo& final_info, bool& ledgers_ok) {
  // The verdict is derived from the outcomes as well as the documents, so a worker's way of ending
  // can count even where it left no document.
  final_info = run.recorder.runInfoWithVerdict(isolatedRunVerdict(result.documents, result.outcomes));
  stampToolVersion(final_info);
  // Cleared before the first return, so a caller never reads a stale true when the run file
  // couldn't be written.
  ledgers_ok = false;
  Result<Unit> written = run.recorder.writeFinal(final_info, run.inventory, result.documents, result.outcomes);
  if (!written) return written;
  Result<Unit> ledgers = run.recorder.updateLedgers(final_info, run.inventory);
  ledgers_ok = ledgers.ok();
  // A ledger failure isn't returned as an error, because the run file itself is already written.
  // The callers learn of it through ledgers_ok, which they pass on to finish().
  if (!ledgers) warnLedgersNotUpdated(ledgers.error().context, run.recorder.paths());
  return written;
}

// A runner supplied in the services takes precedence, which lets a caller replace the real child
// processes.
ChildRunner workerRunner(const CollectServices& services) {
  return services.workers ? services.workers : consoleChildRunner();
}

void printReportLine(const std::string& run_file) {
  std::printf("\n");
  std::printf(tr("cli.report"), run_file.c_str());
  std::printf("\n");
}

}  // namespace

// The null check comes before the clock is read, so a requested simulation without a loaded
// machine gives 1.0 instead of dereferencing null.
double machineClockScale() {
  return simGpusRequested() && simMachine() != nullptr ? simMachine()->clock().scale() : 1.0;
}

ChildRunner consoleChildRunner() {
  return [](const std::vector<std::string>& argv, int32_t watchdog_ms, const ChildPoll& poll) {
    // Both streams are flushed before the child starts, because the worker writes to the same
    // terminal and this process's buffered lines would otherwise appear after the worker's.
    std::fflush(stdout);
    std::fflush(stderr);
    // The supervisor's poll counts the worker's whole allowance in the clock the worker runs on (see
    // StepWatchdog); a count here, in this process's clock, would end a simulated worker early.
    // A stop sent to this process alone (a service manager, kill -INT) reaches the worker as the
    // terminal's Ctrl-C would.
    return runChildWithTimeout(argv, poll ? 0 : watchdog_ms, nullptr, false, poll, stopRequested);
  };
}

int runCollectGroup(const CliOptions& options, CollectRun& run, const CollectServices& services) {
  const RunPaths& paths = run.recorder.paths();
  // The uploader can be null, which is why it is tested before stop() below. It is given the path
  // of the group part, the same file the worker run is told to use.
  std::unique_ptr<PartUploader> uploader = partUploadInterval(options, paths.group_part.string(), services.poster);
  SupervisorOptions supervisor = supervisorOptionsFor(options, run, run.vendor, services.lookup);
  supervisor.watchdog_ms = run.watchdog_ms;
  // Installed before any worker starts, so that stopRequested already answers for an interrupt
  // during startup.
  installStopHandler(true);
  std::vector<int> indices;
  for (const GpuInfo& card : run.inventory.gpus) indices.push_back(card.ctx.index);
  SupervisorResult result;
  {
    // The operator's stop reaches the run's journal at once, as in a collect that runs in process:
    // a parent killed in the stop grace is recovered as stopped by the operator.
    const StopJournal stop_journal(paths.journal);
    result = runWorkerGroups(supervisor, indices, paths.group_part.string(), paths.journal, workerRunner(services), {});
  }
  // Stopped before the merge, so that interval uploads of the part have ended by the time the
  // final run file is written and uploaded.
  if (uploader) uploader->stop();

  // There is one worker for all the cards, so the first outcome speaks for the whole run. The
  // supervisor must return at least one, since front() on an empty vector is undefined.
  const WorkerOutcome& outcome = result.outcomes.front();
  std::vector<std::string> skipped = skippedPlanSteps(run.plan, run.vendor, run.inventory.gpus.size());
  std::vector<ModuleResult> results = readModuleResults(result.documents);
  RunInfo final_info;
  bool ledgers_ok = false;
  Result<Unit> written = writeMergedRun(run, result, final_info, ledgers_ok);
  if (!written)
    return showUnwrittenRun(written.error().context, run.recorder.lastDocument(), results, skipped, run.profile,
                            keptPartsNotice(paths, results), writeFailuresOf(result.outcomes));
  run.recorder.finish(endedCleanly(outcome) && ledgers_ok);
  const std::string run_file = paths.run_file.string();
  std::printf("\n");
  writePdfReport(run_file, uploadServerUrl(options));
  // The exit code comes from the result screen. An unclean worker adds the note below but doesn't
  // change the code here.
  int code = showRunResult(run_file, results, skipped, run.profile);
  printReportLine(run_file);
  if (!endedCleanly(outcome))
    std::printf(
        "NOTE: the collect worker did not finish cleanly (%s: %s). run.json holds the modules that completed; the "
        "breadcrumb names where it stopped.\n",
        workerEndName(outcome.kind), outcome.detail.c_str());
  postRunUpload(options, run_file, services.poster);
  return code;
}

int runCollectIsolated(const CliOptions& options, const std::string& profile, const std::string& out_dir,
                       const std::string& run_label, int32_t soak_s, int32_t watchdog_ms,
                       const CollectOptions& labels, const CollectServices& services) {
  return beginCollect(options, profile, out_dir, run_label, soak_s, labels, true, [&](CollectRun& run) {
    SupervisorOptions supervisor = supervisorOptionsFor(options, run, Vendor::NVIDIA, services.lookup);
    supervisor.watchdog_ms = watchdog_ms;
    std::random_device device;
    // The seeds are drawn once, before any worker starts, and sit in the options that serve the
    // whole per-card run.
    supervisor.gemm_exact_seed = freshSeed(device);
    supervisor.soak_exact_seed = freshSeed(device);

    // The header shows the longest allowance of any card. The division drops the fraction, so
    // allowances of 60000 and 90500 ms are shown as 90s.
    int32_t shown_ms = 0;
    for (const GpuInfo& card : run.inventory.gpus)
      shown_ms = std::max(shown_ms, workerWatchdogMs(supervisor, {card.ctx.index}));
    std::printf("\nCOMMAND: collect (profile: %s, isolated; watchdog %ds)\n", profile.c_str(), shown_ms / 1000);
    printAcceleratorLines(run.inventory);
    printWorkScaleLine(run.scaling);
    if (run.inventory.gpus.size() > 1)
      std::printf(
          "\nNote: --isolate runs the %zu GPUs ONE AT A TIME (crash isolation per card), not simultaneously. For "
          "concurrent multi-GPU load, run without --isolate.\n",
          run.inventory.gpus.size());
    std::printf("\n");

    // Written before the first worker starts, marked in progress and Inconclusive, so that the
    // parts already describe the machine if the run is cut short. The write's result is discarded
    // on purpose: the run goes on without this part.
    RunInfo inventory_info = run.recorder.runInfoWithVerdict(Status::Inconclusive);
    stampToolVersion(inventory_info);
    inventory_info.in_progress = true;
    (void)run.recorder.writeInventoryPart(inventory_info, run.inventory);
    installStopHandler(true);
    const RunPaths& paths = run.recorder.paths();
    SupervisorResult result = runWorkersPerGpu(supervisor, run.inventory, paths.parts_dir.string(),
                                               workerRunner(services), [](const std::string& line) {
                                                 std::printf("%s\n", line.c_str());
                                                 std::fflush(stdout);
                                               });

    // The card count is 1 whatever the machine holds, because each worker sees a single card. The
    // group run passes the real count instead.
    std::vector<std::string> skipped = skippedPlanSteps(run.plan, Vendor::NVIDIA, 1);
    std::vector<ModuleResult> results = readModuleResults(result.documents);
    RunInfo final_info;
    bool ledgers_ok = false;
    Result<Unit> written = writeMergedRun(run, result, final_info, ledgers_ok);
    if (!written)
      return showUnwrittenRun(written.error().context, run.recorder.lastDocument(), results, skipped, profile,
                              keptPartsNotice(paths, results), writeFailuresOf(result.outcomes));
    const std::string run_file = paths.run_file.string();
    std::printf("\n");
    writePdfReport(run_file, uploadServerUrl(options));
    // One unclean worker is enough to make the whole run unclean, which keeps finish() from
    // getting true and prints the path of the kept parts.
    bool clean = std::all_of(result.outcomes.begin(), result.outcomes.end(), endedCleanly);
    run.recorder.finish(clean && ledgers_ok);
    std::printf("\n");
    for (const WorkerOutcome& outcome : result.outcomes)
      std::printf("  GPU %d: worker %s\n", outcome.gpu_index, workerEndName(outcome.kind));
    int code = showRunResult(run_file, results, skipped, profile);
    printReportLine(run_file);
    if (!clean) std::printf("Kept %s as the failed-worker evidence bundle.\n", paths.parts_dir.string().c_str());
    postRunUpload(options, run_file, services.poster);
    return code;
  });
}

}  // namespace xk
