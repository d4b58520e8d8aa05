// Runs a suite in worker processes instead of this one, so that a card that crashes its process or
// hangs a kernel costs one worker and not the run. Each worker is this program started with
// "__run-one"; it writes a part file and keeps a progress journal. Workers run one after the other
// through the injected child runner; the step watchdog and the operator's stop decide when one is
// killed, and each worker's end becomes a WorkerOutcome. Merging the parts is the recorder's work.
//
// Nothing here deletes a file or retries a worker: parts and journals stay for the merge and as
// evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "hal/inventory/inventory.h"
#include "records/run_document.h"
#include "runner/step_watchdog.h"
#include "runner/worker_plan.h"

namespace xk {

using SupervisorLog = std::function<void(const std::string& line)>;

struct SupervisorOptions {
  std::string program_path;  // the executable started as the worker
  std::string profile;
  int32_t soak_s = 0;    // forwarded when above 0
  WorkerPlanner plan;    // empty: workers have no steps and no idle allowance
  int32_t watchdog_ms = 0;  // overall time-out of a worker; 0 or less: its plan's total allowance
  bool redact = false;
  bool production = false;
  RunInfo run_info;  // its run id, label, specimen id, fault classes and note go to every worker
  std::optional<uint64_t> gemm_exact_seed;
  std::optional<uint64_t> soak_exact_seed;
  std::function<bool()> stop_requested;  // the operator's stop; empty: never
  // How long a running worker may go on after the stop request: that long in the worker's clock
  // (StepWatchdog) and in real time (the supervisor's clock over machine_clock_scale).
  int32_t stop_grace_ms = 30000;
  // A simulated machine's clock_scale (1 on real cards), at which this process's clock runs: a worker
  // killed past a step's allowance is told that the allowance counted the host's work at that many
  // times its real seconds, and the stop grace counts real time as this clock over it.
  double machine_clock_scale = 1.0;
  // Told, whatever the log, when a worker is killed at the end of the stop grace:
  // "GPU <i>: <unfinished>" or "GPUs <indices>: <unfinished>" (see classifyWorkerExit).
  SupervisorLog stop_notice;
};

struct SupervisorResult {
  std::vector<std::string> documents;     // JSON text of every part that could be read, in run order
  std::vector<WorkerOutcome> outcomes;    // one per worker, started or not, in run order
};

// The parts folder's files of the worker of one card: "part-<i>.cbor" and "part-<i>.progress.cbor".
std::string workerPartPath(const std::string& parts_dir, int32_t gpu_index);
std::string workerJournalPath(const std::string& parts_dir, int32_t gpu_index);

// One worker per inventory card, in inventory order, one after the other. A stop requested before a
// card's worker starts gives that card "operator_stop" with its whole remaining plan, and starts
// nothing. Logs "[supervisor] GPU <i> -> worker process..." and "[supervisor] GPU <i>: <outcome>".
SupervisorResult runWorkersPerGpu(const SupervisorOptions& options, const Inventory& inventory,
                                  const std::string& parts_dir, const ChildRunner& runner, const SupervisorLog& log);

// One worker over the listed cards ("--gpu-indices"); its outcome's gpu_index is -1. Logs
// "[supervisor] group worker (<indices>)..." and "[supervisor] group: <outcome>".
SupervisorResult runWorkerGroups(const SupervisorOptions& options, const std::vector<int>& gpu_indices,
                                 const std::string& part_path, const std::string& journal_path,
                                 const ChildRunner& runner, const SupervisorLog& log);

// watchdog_ms when above 0, else the total allowance of the plan for these cards.
int32_t workerWatchdogMs(const SupervisorOptions& options, const std::vector<int>& gpu_indices);

// Appends the options a worker is given after its card selection: "--profile", "--out", "--progress",
// then "--soak", "--redact", "--production", the run fields, "--fault-class" per class and the seeds
// as far as they are set.
void workerArgv(std::vector<std::string>& argv, const SupervisorOptions& options, const std::string& part_path,
                const std::string& journal_path);

// Runs one worker and judges its end; a readable part document is appended to result.documents.
// A worker whose journal ends with a failed write gets "write_failed" with narrateWriteFailure's text.
// A worker killed when the stop grace ran out gets "operator_stop" with the detail "stopped by the
// operator; <unfinished>", where unfinished tells what is missing and names the step in flight from
// the journal ("step 'vram' did not finish within the 30 s stop grace and is not in the record");
// that text also goes to *unfinished when given (left empty otherwise).
WorkerOutcome classifyWorkerExit(const SupervisorOptions& options, const ChildRunner& runner,
                                 const std::vector<std::string>& argv, const WorkerPlan& plan, int32_t watchdog_ms,
                                 int32_t gpu_index, const std::string& part_path, const std::string& journal_path,
                                 SupervisorResult& result, std::string* unfinished = nullptr);

// What to add to a kill reason past a step's allowance on a sped-up simulated machine (clock_scale
// above 1): the allowance counts in the machine's time, in which the host's own work lasts
// clock_scale times its real seconds. Empty for any other reason or machine.
std::string spedUpMachineText(double clock_scale, const std::string& kill_reason);

// "ok", else "<kind> (<detail>)".
std::string describeOutcome(const WorkerOutcome& outcome);

// Reads "--run-id", "--run-label", "--specimen-id", "--note" (each replaces) or "--fault-class"
// (appends) at argv[pos] with its value made valid UTF-8. On a match pos is moved onto the value and
// the answer is true; otherwise, and when no value follows, false with pos unchanged.
bool parseRunFieldOption(int argc, char** argv, int& pos, RunInfo& info);

}  // namespace xk
