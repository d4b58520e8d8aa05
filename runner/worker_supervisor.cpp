#include "runner/worker_supervisor.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "core/json_fields.h"
#include "core/utf8.h"
#include "records/cbor_document.h"
#include "records/stopped_run_narration.h"
#include "runner/worker_clock.h"

namespace xk {

namespace {

constexpr const char* kStopText = "stopped by the operator";

bool stopAsked(const SupervisorOptions& options) { return options.stop_requested && options.stop_requested(); }

WorkerPlan planFor(const SupervisorOptions& options, const std::vector<int>& gpu_indices) {
  return options.plan ? options.plan(gpu_indices) : WorkerPlan{};
}

std::string joinedIndices(const std::vector<int>& gpu_indices) {
  std::string text;
  for (size_t i = 0; i < gpu_indices.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(gpu_indices[i]);
  }
  return text;
}

void say(const SupervisorLog& log, const std::string& line) {
  if (log) log(line);
}

bool stillInProgress(const std::string& document_text) {
  nlohmann::json document = nlohmann::json::parse(document_text, nullptr, false);
  const nlohmann::json* run = jsonMember(document, "run");
  const nlohmann::json* partial = run ? jsonMember(*run, "partial") : nullptr;
  return partial && jsonBool(*partial, "in_progress").value_or(false);
}

std::string graceText(int32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What a kill at the end of the stop grace cost.
std::string unfinishedText(const std::string& step, int32_t grace_ms) {
  const std::string grace = "the " + graceText(grace_ms) + " stop grace";
  if (step.empty()) return "the worker did not end within " + grace + "; what it had not written is not in the record";
  return "step '" + step + "' did not finish within " + grace + " and is not in the record";
}

// The time a worker has after the stop request. It runs out once the grace has passed in the
// worker's clock and in real time alike. The worker's clock stands still while the host emulates the
// cards' work, so the cards' time in the step in flight is never cut short. At a simulated machine's
// clock_scale that clock counts the host's own work in the step (a host reference, a comparison) at
// clock_scale times its real seconds, as does the supervisor's own clock (the same machine's, which
// no card work holds here): real time is the supervisor's clock over the clock_scale. So the grace
// never lasts less real time than on real cards, where all of these are one clock.
class StopGrace {
 public:
  bool over(StepWatchdog& watchdog, int32_t grace_ms, double clock_scale) {
    const int64_t worker_ms = watchdog.nowMs();
    const double real_ms = static_cast<double>(watchdog.hostNowMs()) / (clock_scale > 1 ? clock_scale : 1.0);
    if (!m_seen) m_seen = std::make_pair(worker_ms, real_ms);
    return worker_ms - m_seen->first >= grace_ms && real_ms - m_seen->second >= grace_ms;
  }

 private:
  std::optional<std::pair<int64_t, double>> m_seen;  // both clocks when the stop was first seen
};

void tellUnfinished(const SupervisorOptions& options, const std::string& who, const std::string& unfinished) {
  if (!unfinished.empty() && options.stop_notice) options.stop_notice(who + ": " + unfinished);
}

}  // namespace

std::string spedUpMachineText(double clock_scale, const std::string& kill_reason) {
  if (!(clock_scale > 1) || kill_reason.rfind("killed: step '", 0) != 0) return {};
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", clock_scale);
  return std::string("; the allowance counts in the simulated machine's time, at clock_scale ") + scale +
         " the host's work in the step lasts " + scale +
         " times its real seconds: run steps with host work at clock_scale 1";
}

std::string workerPartPath(const std::string& parts_dir, int32_t gpu_index) {
  return parts_dir + "/part-" + std::to_string(gpu_index) + ".cbor";
}

std::string workerJournalPath(const std::string& parts_dir, int32_t gpu_index) {
  return parts_dir + "/part-" + std::to_string(gpu_index) + ".progress.cbor";
}

int32_t workerWatchdogMs(const SupervisorOptions& options, const std::vector<int>& gpu_indices) {
  if (options.watchdog_ms > 0) return options.watchdog_ms;
  return planFor(options, gpu_indices).totalAllowanceMs();
}

void workerArgv(std::vector<std::string>& argv, const SupervisorOptions& options, const std::string& part_path,
                const std::string& journal_path) {
  argv.insert(argv.end(), {"--profile", options.profile, "--out", part_path, "--progress", journal_path});
  if (options.soak_s > 0) argv.insert(argv.end(), {"--soak", std::to_string(options.soak_s)});
  if (options.redact) argv.push_back("--redact");
  if (options.production) argv.push_back("--production");
  const RunInfo& info = options.run_info;
  const std::pair<const char*, const std::string*> fields[] = {{"--run-id", &info.run_id},
                                                               {"--run-label", &info.run_label},
                                                               {"--specimen-id", &info.labels.specimen_id},
                                                               {"--note", &info.labels.note}};
  for (const auto& [option, value] : fields) {
    if (!value->empty()) argv.insert(argv.end(), {option, *value});
  }
  for (const std::string& fault_class : info.labels.fault_labels) {
    if (!fault_class.empty()) argv.insert(argv.end(), {"--fault-class", fault_class});
  }
  if (options.gemm_exact_seed) argv.insert(argv.end(), {"--gemm-exact-seed", std::to_string(*options.gemm_exact_seed)});
  if (options.soak_exact_seed) argv.insert(argv.end(), {"--soak-exact-seed", std::to_string(*options.soak_exact_seed)});
}

WorkerOutcome classifyWorkerExit(const SupervisorOptions& options, const ChildRunner& runner,
                                 const std::vector<std::string>& argv, const WorkerPlan& plan, int32_t watchdog_ms,
                                 int32_t gpu_index, const std::string& part_path, const std::string& journal_path,
                                 SupervisorResult& result, std::string* unfinished) {
  if (unfinished != nullptr) unfinished->clear();
  auto watchdog = std::make_shared<StepWatchdog>(plan, journal_path, std::function<int64_t()>{}, watchdog_ms);
  auto grace = std::make_shared<StopGrace>();
  ChildPoll poll = [&options, watchdog, grace]() -> std::string {
    if (!stopAsked(options)) return watchdog->watchdogKillReason();
    return grace->over(*watchdog, options.stop_grace_ms, options.machine_clock_scale) ? kStopText : "";
  };

  WorkerOutcome outcome;
  outcome.gpu_index = gpu_index;
  Result<ProcessResult> ran = runner(argv, watchdog_ms, poll);
  // The worker is gone: the clock it published (a killed worker could not remove it) means nothing.
  const std::string worker_clock = workerClockPath(journal_path);
  std::remove(worker_clock.c_str());
  std::remove((worker_clock + ".tmp").c_str());
  if (!ran) {
    outcome.kind = WorkerEnd::spawn_failed;
    outcome.detail = ran.error().context;
    outcome.steps_left = watchdog->remainingPlanSteps();
    return outcome;
  }
  const ProcessResult& end = *ran;
  if (stopAsked(options)) {
    outcome.kind = WorkerEnd::operator_stop;
    outcome.detail = kStopText;
    if (end.killed && end.detail.rfind(kStopText, 0) == 0) {
      const std::string missing = unfinishedText(watchdog->stepInFlight(), options.stop_grace_ms);
      outcome.detail += "; " + missing;
      if (unfinished != nullptr) *unfinished = missing;
    }
  } else {
    outcome.kind = end.killed ? WorkerEnd::timeout : end.abnormal ? WorkerEnd::crashed : WorkerEnd::ok;
    outcome.detail = end.detail;
    if (end.killed) outcome.detail += spedUpMachineText(options.machine_clock_scale, end.detail);
  }
  // A worker that could not keep a result stopped itself: that, not its exit, is why the run ended.
  if (std::string failed = narrateWriteFailure(journal_path); !failed.empty()) {
    outcome.kind = WorkerEnd::write_failed;
    outcome.detail = std::move(failed);
  }

  std::string document = loadRunJson(part_path);
  if (!document.empty()) {
    if (outcome.kind == WorkerEnd::ok && stillInProgress(document)) {
      outcome.kind = WorkerEnd::crashed;
      outcome.detail = "worker " + end.detail + " before its final write";
    }
    result.documents.push_back(std::move(document));
  } else if (outcome.kind == WorkerEnd::ok) {
    outcome.kind = WorkerEnd::missing;
    outcome.detail = "worker " + end.detail + " but wrote no part file";
  }

  if (outcome.kind != WorkerEnd::ok) {
    outcome.steps_left = watchdog->remainingPlanSteps();
    std::string narration = narrateJournalFile(journal_path);
    if (!narration.empty()) outcome.detail += "; " + narration;
  }
  return outcome;
}

std::string describeOutcome(const WorkerOutcome& outcome) {
  return outcome.kind == WorkerEnd::ok ? "ok" : workerEndName(outcome.kind) + (" (" + outcome.detail + ")");
}

SupervisorResult runWorkersPerGpu(const SupervisorOptions& options, const Inventory& inventory,
                                  const std::string& parts_dir, const ChildRunner& runner, const SupervisorLog& log) {
  SupervisorResult result;
  for (const GpuInfo& gpu : inventory.gpus) {
    const int32_t i = gpu.ctx.index;
    const std::string part = workerPartPath(parts_dir, i);
    const std::string journal = workerJournalPath(parts_dir, i);
    std::vector<std::string> argv = {options.program_path, "__run-one", "--gpu-index", std::to_string(i)};
    workerArgv(argv, options, part, journal);
    WorkerPlan plan = planFor(options, {i});
    if (stopAsked(options)) {
      StepWatchdog untouched(plan, journal);
      result.outcomes.push_back({i, WorkerEnd::operator_stop, kStopText, untouched.remainingPlanSteps()});
      continue;
    }
    say(log, "[supervisor] GPU " + std::to_string(i) + " -> worker process...");
    int32_t watchdog_ms = options.watchdog_ms > 0 ? options.watchdog_ms : plan.totalAllowanceMs();
    std::string unfinished;
    WorkerOutcome outcome =
        classifyWorkerExit(options, runner, argv, plan, watchdog_ms, i, part, journal, result, &unfinished);
    tellUnfinished(options, "GPU " + std::to_string(i), unfinished);
    say(log, "[supervisor] GPU " + std::to_string(i) + ": " + describeOutcome(outcome));
    result.outcomes.push_back(std::move(outcome));
  }
  return result;
}

SupervisorResult runWorkerGroups(const SupervisorOptions& options, const std::vector<int>& gpu_indices,
                                 const std::string& part_path, const std::string& journal_path,
                                 const ChildRunner& runner, const SupervisorLog& log) {
  SupervisorResult result;
  const std::string indices = joinedIndices(gpu_indices);
  std::vector<std::string> argv = {options.program_path, "__run-one", "--gpu-indices", indices};
  workerArgv(argv, options, part_path, journal_path);
  say(log, "[supervisor] group worker (" + indices + ")...");
  WorkerPlan plan = planFor(options, gpu_indices);
  int32_t watchdog_ms = options.watchdog_ms > 0 ? options.watchdog_ms : plan.totalAllowanceMs();
  std::string unfinished;
  WorkerOutcome outcome =
      classifyWorkerExit(options, runner, argv, plan, watchdog_ms, -1, part_path, journal_path, result, &unfinished);
  tellUnfinished(options, (gpu_indices.size() == 1 ? "GPU " : "GPUs ") + indices, unfinished);
  say(log, "[supervisor] group: " + describeOutcome(outcome));
  result.outcomes.push_back(std::move(outcome));
  return result;
}

bool parseRunFieldOption(int argc, char** argv, int& pos, RunInfo& info) {
  if (pos + 1 >= argc) return false;
  const std::string option = argv[pos];
  std::string value = sanitizeUtf8(argv[pos + 1]);
  if (option == "--run-id") {
    info.run_id = std::move(value);
  } else if (option == "--run-label") {
    info.run_label = std::move(value);
  } else if (option == "--specimen-id") {
    info.labels.specimen_id = std::move(value);
  } else if (option == "--note") {
    info.labels.note = std::move(value);
  } else if (option == "--fault-class") {
    info.labels.fault_labels.push_back(std::move(value));
  } else {
    return false;
  }
  ++pos;
  return true;
}

}  // namespace xk
