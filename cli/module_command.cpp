#include "cli/module_command.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/accelerator_discovery.h"
#include "cli/cli_suite_callbacks.h"
#include "cli/phase_lines.h"
#include "cli/recover_command.h"
#include "cli/stop_journal.h"
#include "core/bounded_json.h"
#include "core/clock.h"
#include "core/command_dispatch.h"
#include "core/local_store.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/inventory/accel_gate.h"
#include "judge/exit_class.h"
#include "modules/module_registry.h"
#include "modules/step_evidence.h"
#include "records/merge_parts.h"
#include "records/progress_journal.h"
#include "records/run_queries.h"
#include "records/run_recorder.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/test_banner.h"
#include "runner/suite_runner.h"

namespace xk {

ModuleResult runModuleWithEvidence(ITestModule& module, const TestConfig& config, const std::vector<GpuContext>& cards,
                                   const Inventory& inventory) {
  KernelLogWatcher watcher(inventory);
  TemperatureSnapshot temps = snapshotTemperatures(cards);
  CpuTimesSnapshot before = takeCpuTimesSnapshot(cards, inventory);
  const int64_t started = clock().nowMs();
  ModuleResult result = module.run(config, cards);
  result.seconds = static_cast<double>(clock().nowMs() - started) / 1000.0;
  recordStepKernelLog(result, cards, watcher);
  recordStepTemperatures(result, temps, cards);
  CpuTimesSnapshot after = takeCpuTimesSnapshot(cards, inventory);
  recordStepHostLoad(result, before, after);
  return result;
}

ModuleResult runModuleOnGpus(ITestModule& module, const TestConfig& config, const Inventory& inventory) {
  std::vector<GpuModuleResult> unusable;
  std::vector<GpuContext> cards;
  for (const GpuInfo& card : inventory.gpus) {
    if (card.ctx.runtime_index == kRuntimeIndexUnusable) {
      unusable.push_back(explainUnusableCard(card.ctx, inventory));
    } else {
      cards.push_back(card.ctx);
    }
  }
  ModuleResult result;
  if (cards.empty()) {
    result.module = module.name();
  } else {
    result = runModuleWithEvidence(module, config, cards, inventory);
  }
  if (!unusable.empty()) {
    for (GpuModuleResult& r : unusable) result.per_gpu.push_back(std::move(r));
    result.status = worstStatus(result.per_gpu);
  }
  return result;
}

int finishModuleCommand(const CliOptions& options, const std::string& command, const Inventory& inventory,
                        const ModuleResult& result, bool stopped, const WorkScaling& scaling) {
  std::vector<ModuleResult> results{result};
  Inventory refreshed = inventory;
  refreshHealth(refreshed);
  Status verdict = worstModuleStatus(results);
  std::string text = buildCommandRunDocument(options, command, verdict, refreshed, results, scaling);
  if (stopped) {
    WorkerOutcome stop;
    stop.gpu_index = result.per_gpu.empty() ? 0 : result.per_gpu.front().gpu_index;
    stop.kind = WorkerEnd::operator_stop;
    stop.detail = "stopped by the operator";
    std::string partial = mergePartialRun({text}, stop, true);
    if (!partial.empty()) text = partial;
  }
  nlohmann::json document = parseJsonBounded(text);
  const bool recorded = writeRunJson(options, text, RunJsonFailure::error);
  std::printf("\n");
  printCardAssessments(document);
  printOutcomeLines(document);
  const int code = exitClassCode(document);
  return recorded ? code : unrecordedRunCode(code);
}

bool emitRunJson(const CliOptions& options, const std::string& command, Status verdict, const Inventory& inventory,
                 const std::vector<ModuleResult>& results) {
  if (options.json.empty()) return true;
  return writeRunJson(options, buildCommandRunDocument(options, command, verdict, inventory, results),
                      RunJsonFailure::error);
}

namespace {

void warnRecordingGap(const char* what, const Error& error) {
  std::fprintf(stderr, "warning: %s could not be written (%s); a crash during this step leaves no trail to recover\n",
               what, error.context.c_str());
}

}  // namespace

RunRecorder openCommandRun(const CliOptions& options, const Inventory& inventory, TestConfig& config,
                           const std::string& step, const WorkScaling& scaling) {
  RunOptions run;
  run.command = step;
  run.work_scaling = scaling;
  const Result<std::string> store = dataDir();
  run.output_dir = store ? runsDir(*store) : std::string(".");
  run.default_label = inventory.gpus.empty() ? std::string() : inventory.gpus.front().ctx.props.model;
  run.redacted = options.redact;
  run.production = options.production;
  run.no_upload = true;
  run.write_label_file = false;
  run.append_runs_index = false;
  run.record_history = false;
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(run);
  if (!prepared) {
    warnRecordingGap("the run directory", prepared.error());
    return recorder;
  }
  RunInfo info = recorder.runInfo();
  stampToolVersion(info);
  info.generated_at_unix_ms = nowUnixMs();
  info.in_progress = true;
  Result<Unit> written = writeRunArtifact(recorder.paths().run_file.string(), info, inventory, {});
  if (!written) warnRecordingGap("the in-progress run file", written.error());
  Result<Unit> journaled = journalStepEvent(recorder.paths().journal, "module_start", step, "", nowUnixMs());
  if (!journaled) warnRecordingGap("the \"module_start\" record", journaled.error());
  if (config.telemetry_path.empty()) config.telemetry_path = recorder.paths().telemetry.string();
  config.run_id = recorder.paths().run_id;
  return recorder;
}

void finishCommandRun(RunRecorder& recorder) {
  if (!recorder.holdsLock()) return;
  recorder.finish(true);
  // The in-progress file stood for a run that might die; a run that ended has its own document.
  std::error_code ignored;
  std::filesystem::remove(recorder.paths().run_file, ignored);
}

void sweepCrashOrphans(const CliOptions& options) {
  const bool local_only = options.no_upload;
  recoverStandardLocations(
      [local_only](const std::string& folder, const std::string& server) {
        return sweepOrphans(folder, server, local_only);
      },
      "", "");
}

int runSingleModuleCommand(const CliOptions& options, const std::string& step, const TestConfig& config,
                           const ModuleLookup& lookup) {
  if (refuseUnwritableRunJson(options)) return 3;
  Result<AcceleratorDiscovery> discovery = discoverAccelerators(false);
  if (!discovery) {
    std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
    return 3;
  }
  Inventory& inventory = discoveredInventory(*discovery);
  if (inventory.gpus.empty()) {
    std::printf("%s\n", tr("cli.no_accel"));
    return 3;
  }
  if (accelGate(inventory)) return 3;
  warnDriverOnce();
  std::unique_ptr<ITestModule> module = lookup(step, discovery->vendor);
  if (!module) {
    std::printf("Summary: %s is not built for this device, verdict Inconclusive\n", step.c_str());
    return 3;
  }
  const bool recorded = isStep(step, StepId::vram);
  if (recorded) sweepCrashOrphans(options);
  printCardsNotTested(inventory);
  if (const StepSpec* spec = findStepSpec(step)) testBanner(spec->id);
  std::fflush(stdout);
  TestConfig copy = config;
  std::optional<RunRecorder> recorder;
  if (recorded) {
    recorder.emplace(openCommandRun(options, inventory, copy, step));
    if (!recorder->paths().journal.empty()) copy.on_sweep_pass = sweepPassCrumbs(recorder->paths().journal, step);
  }
  // Every check stops as a run does: the first interrupt lets the step finish and ends the command
  // as stopped by the operator, the second ends the process.
  installStopHandler(true);
  copy.should_stop = stopRequested;
  hookConsolePhases(copy);
  const int64_t started = clock().nowMs();
  ModuleResult result;
  {
    const StopJournal stop_journal(recorder ? recorder->paths().journal : std::string());
    result = runModuleOnGpus(*module, copy, inventory);
  }
  result.seconds = static_cast<double>(clock().nowMs() - started) / 1000.0;
  if (result.module.empty()) result.module = step;
  if (recorder) finishCommandRun(*recorder);
  onStepDone(step, result, inventory);
  return finishModuleCommand(options, step, inventory, result, stopRequested());
}

namespace {

bool anyVendorHasModule(const std::string& step) {
  for (Vendor v : {Vendor::NVIDIA, Vendor::AMD, Vendor::APPLE})
    if (lookupModule(step, v)) return true;
  return false;
}

}  // namespace

std::function<int(CliOptions&)> singleModuleHandler(const std::string& step) {
  return [step](CliOptions& options) {
    if (!anyVendorHasModule(step)) return notAvailable(step.c_str());
    return runSingleModuleCommand(options, step, TestConfig{});
  };
}

std::function<int(CliOptions&, const TestConfig&)> singleModuleHandlerWithConfig(const std::string& step) {
  return [step](CliOptions& options, const TestConfig& config) {
    if (!anyVendorHasModule(step)) return notAvailable(step.c_str());
    return runSingleModuleCommand(options, step, config);
  };
}

std::function<int(CliOptions&, const VramOptions&)> vramCommandHandler() {
  return [](CliOptions& options, const VramOptions& vram) {
    const char* step = stepName(StepId::vram);
    if (!anyVendorHasModule(step)) return notAvailable(step);
    TestConfig config;
    applyVramOptions(vram, config);
    return runSingleModuleCommand(options, step, config);
  };
}

}  // namespace xk
