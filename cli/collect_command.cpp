/*
 * Turns a collect command line into one recorded run and an exit code. Arguments are parsed first;
 * beginCollect then discovers and gates the cards, builds the plan, checks the output, asks for
 * confirmation and prepares the recorder, and hands all of it to a body as a CollectRun. The body
 * runs the suite in this process or passes it to the group runner. The in-process path ends with a
 * written record, with a record that could not be written, or with the watchdog ending the process
 * from its own thread. Completed steps are read back from the part file wherever the results in
 * memory cannot be relied on.
 */
#include "cli/collect_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/accelerator_discovery.h"
#include "cli/cli_suite_callbacks.h"
#include "cli/collect_workers.h"
#include "cli/diagnose_command.h"
#include "cli/phase_lines.h"
#include "cli/record_commands.h"
#include "cli/soak_progress.h"
#include "cli/stop_journal.h"
#include "core/bounded_json.h"
#include "core/command_dispatch.h"
#include "modules/custom_suite.h"
#include "core/module_readers.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/inventory/accel_gate.h"
#include "hal/runtime/gpu_runtime.h"
#include "judge/exit_class.h"
#include "judge/stored_assessment.h"
#include "modules/module_registry.h"
#include "modules/plan_work_scale.h"
#include "modules/suite_plan.h"
#include "net/part_uploader.h"
#include "net/run_upload.h"
#include "net/upload_server.h"
#include "records/cbor_document.h"
#include "records/run_directory.h"
#include "records/run_queries.h"
#include "records/run_recorder.h"
#include "records/stopped_run_narration.h"
#include "report/pdf_report.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/test_banner.h"
#include "runner/run_watchdog.h"
#include "runner/suite_runner.h"
#include "runner/worker_plan.h"

namespace xk {

namespace {

// The separator goes before every item but the first, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

RunOptions runOptionsFor(const CliOptions& options, const std::string& profile, const std::string& out_dir,
                         const std::string& run_label, int32_t soak_s, const CollectOptions& labels,
                         const Inventory& inventory, int32_t soak_profile_s) {
  RunOptions r;
  r.command = "collect";
  r.profile = profile;
  r.soak_profile_s = soak_profile_s;
  r.soak_override_s = soak_s;
  r.output_dir = out_dir;
  r.run_label = run_label;
  // front() on an empty list is undefined, so an inventory without cards gets an empty label.
  r.default_label = inventory.gpus.empty() ? std::string() : inventory.gpus.front().ctx.props.model;
  r.redacted = options.redact;
  r.production = options.production;
  r.no_upload = options.no_upload;
  r.labels = labels;
  // stampToolVersion fills a whole RunInfo, so a throwaway one is stamped just to read the version
  // out of it.
  RunInfo stamp;
  stampToolVersion(stamp);
  r.tool_version = stamp.tool_version;
  return r;
}

// Finishing after a written run file.
int finishWrittenRun(const CliOptions& options, RunRecorder& recorder, const RunInfo& info, Inventory& inventory,
                     const std::vector<ModuleResult>& results, const std::vector<std::string>& skipped,
                     const std::string& profile, const HttpPoster& poster) {
  // The run file is already on the disk here, so a ledger failure only warns and leaves the exit
  // code alone. The update must come before finish, which is told whether it worked.
  Result<Unit> ledgers = recorder.updateLedgers(info, inventory);
  if (!ledgers) warnLedgersNotUpdated(ledgers.error().context, recorder.paths());
  // A run the index lacks keeps its parts folder, by which `recover` completes it.
  recorder.finish(ledgers.ok());
  std::string run_file = recorder.paths().run_file.string();
  std::printf("\n");
  writePdfReport(run_file, uploadServerUrl(options));
  // The exit code is fixed before the upload is tried, so a run that cannot be sent still returns
  // its own judgement.
  int code = showRunResult(run_file, results, skipped, profile);
  std::printf("\n");
  std::printf(tr("cli.report"), run_file.c_str());
  std::printf("\n");
  // A run that could not be sent hands its verdict over through a phone.
  if (postRunUpload(options, run_file, poster)) printOfflineSubmitQr(run_file, uploadServerUrl(options));
  return code;
}

// A call of a step that never returns holds the suite's thread for good, and this process cannot
// kill it as a supervisor kills a hung worker: the watchdog's thread ends the run in its stead. The
// record keeps every step the part file holds and says how the watchdog ended the run and which
// steps were left; the process then ends with the record's exit code, as a collect whose worker the
// watchdog killed does (collect_workers.cpp).
[[noreturn]] void endHungRun(const CliOptions& options, CollectRun& run, const WorkerOutcome& end,
                             PartUploader* uploader, const HttpPoster& poster) {
  // A run may have no uploader, so the pointer can be null.
  if (uploader) uploader->stop();
  const RunPaths& paths = run.recorder.paths();
  // The suite's thread still reads the inventory: the record brings a copy of it up to date.
  Inventory inventory = run.inventory;
  const std::string part = loadRunJson(paths.group_part.string());
  // The results vector of runSuite still belongs to the hung thread, so the steps are read back
  // from the part file. The step that hung is recorded through the outcome in end, not as a
  // finished result.
  const std::vector<ModuleResult> results = readModuleResults({part});
  const std::vector<std::string> skipped = skippedPlanSteps(run.plan, run.vendor, inventory.gpus.size());
  // The verdict takes in both the saved steps and the way the run ended; the saved steps alone
  // would say nothing of the hang.
  RunInfo final_info = run.recorder.runInfoWithVerdict(isolatedRunVerdict({part}, {end}));
  stampToolVersion(final_info);
  final_info.driver_reset_detected = !findDriverResetFailure(results).text.empty();
  int code = 3;
  Result<Unit> written = run.recorder.writeStopped(final_info, inventory, results, end);
  if (!written) {
    code = showUnwrittenRun(written.error().context, run.recorder.lastDocument(), results, skipped, run.profile,
                            keptPartsNotice(paths, results), "");
  } else {
    Result<Unit> ledgers = run.recorder.updateLedgers(final_info, inventory);
    if (!ledgers) warnLedgersNotUpdated(ledgers.error().context, paths);
    // The parts folder stays as the evidence of the hang.
    run.recorder.finish(false);
    const std::string run_file = paths.run_file.string();
    std::printf("\n");
    writePdfReport(run_file, uploadServerUrl(options));
    code = showRunResult(run_file, results, skipped, run.profile);
    std::printf("\n");
    std::printf(tr("cli.report"), run_file.c_str());
    std::printf("\n");
    std::printf(tr("cli.collect.watchdog_ended"), end.detail.c_str());
    std::printf("\n");
    postRunUpload(options, run_file, poster);
  }
  // _Exit need not flush the standard streams, so text still in their buffers could be lost
  // without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // A normal exit would run static destructors and exit handlers while the suite's thread is still
  // stuck in its call. _Exit skips them and ends the process with that thread in it.
  std::_Exit(code);
}

// The steps run in this process, on every card of the inventory.
int runCollectInProcess(const CliOptions& options, CollectRun& run, const CollectServices& services) {
  RunRecorder& recorder = run.recorder;
  Inventory& inventory = run.inventory;
  const Vendor vendor = run.vendor;
  const RunProfilePlan& plan = run.plan;
  const std::string& profile = run.profile;
  const RunPaths& paths = recorder.paths();

  std::vector<GpuContext> contexts;
  for (const GpuInfo& card : inventory.gpus) contexts.push_back(card.ctx);

  RunInfo info = recorder.runInfo();
  stampToolVersion(info);
  TestConfig config = makeTestConfig(plan);
  config.telemetry_path = paths.telemetry.string();
  config.run_id = paths.run_id;
  installStopHandler(true);
  config.should_stop = stopRequested;
  // These hooks go into config before cliSuiteHooks copies it below; set any later, they would be
  // missing from the copy the console callbacks use.
  hookStressLabel(config);
  hookSoakClock(config);
  hookConsolePhases(config);
  config.device_probe = deviceProbeFor(vendor, gpuRuntime(vendor));
  StepModuleFactory factory = moduleFactoryFor(vendor, contexts, services.lookup);
  std::unique_ptr<PartUploader> uploader = partUploadInterval(options, paths.group_part.string(), services.poster);

  std::vector<std::string> unsupported = unsupportedSteps(vendor);
  std::vector<std::string> skipped;
  SuiteCallbacks callbacks = cliSuiteHooks(config);
  // Of the steps the suite skips, only those the vendor has no module for are kept for the result
  // screen; a step skipped for another reason is not listed.
  callbacks.on_skipped = [&](const SuiteStep& step) {
    if (std::find(unsupported.begin(), unsupported.end(), step.name) != unsupported.end()) skipped.push_back(step.name);
  };
  std::string write_failure;
  // The text is kept as well as printed: a non-empty write_failure later selects the stopped
  // record, and it lets showUnwrittenRun leave out a reason the user has already read.
  callbacks.on_write_failed = [&write_failure](const std::string& error) {
    write_failure = error;
    std::fprintf(stderr, "error: %s -- no further step starts\n", error.c_str());
  };
  const std::vector<SuiteStep> steps = suiteModulesFor(plan);
  std::vector<ModuleResult> results;
  {
    // The block bounds the lifetimes of the journal object and the watchdog, so both are gone
    // before the final record is written. The watchdog is declared later and is therefore
    // destroyed first.
    const StopJournal stop_journal(paths.journal);
    std::vector<int> indices;
    for (const GpuContext& card : contexts) indices.push_back(card.index);
    // The watchdog's plan is made as if this process were one worker holding all the cards, so the
    // planner gets their indices in a single list. The factory it is given looks modules up
    // exactly as the suite's own factory does.
    const WorkerPlan watched = workerPlanner(plan, inventory, [vendor, &services](const std::vector<GpuContext>& cards) {
      return moduleFactoryFor(vendor, cards, services.lookup);
    })(indices);
    // The callback only borrows the uploader. The owning pointer is declared outside this block
    // and so outlives the watchdog that may use it.
    PartUploader* sender = uploader.get();
    // With exactly one card its index is passed on; with none or several no single index applies,
    // and -1 is passed instead.
    RunWatchdog watchdog(watched, paths.journal, run.watchdog_ms, contexts.size() == 1 ? contexts[0].index : -1,
                         machineClockScale(),
                         [&options, &run, sender, &services](const WorkerOutcome& end) {
                           endHungRun(options, run, end, sender, services.poster);
                         });
    results = runSuite(steps, factory, config, contexts, inventory, callbacks, paths.journal,
                       paths.group_part.string(), info);
    // Stopped as soon as the suite returns. Left running, it could take the work below for a hang,
    // and endHungRun would then write the same record from its own thread while this one does.
    watchdog.stop();
  }
  if (uploader) uploader->stop();

  RunInfo final_info = recorder.runInfoWithVerdict(worstModuleStatus(results));
  stampToolVersion(final_info);
  final_info.driver_reset_detected = !findDriverResetFailure(results).text.empty();
  const int32_t first_card = contexts.empty() ? 0 : contexts.front().index;
  // The text narrated from the journal comes first; the error caught by the callback stands in
  // when the journal yields none.
  std::string write_stop = narrateWriteFailure(paths.journal);
  if (write_stop.empty()) write_stop = write_failure;
  // A failed write outranks an operator's stop: when both happened, the record says write_failed.
  // Only a run with neither is written as an ordinary in-process run.
  Result<Unit> written =
      !write_failure.empty()
          ? recorder.writeStopped(final_info, inventory, results, WorkerOutcome{first_card, WorkerEnd::write_failed, write_stop, {}})
      : stopRequested()
          ? recorder.writeOperatorStop(final_info, inventory, results, first_card, "stopped by the operator",
                                       stepsNotReached(steps, results, contexts.size()))
          : recorder.writeInProcess(final_info, inventory, results);
  if (!written) {
    // The notice must name what is on the disk, and results may hold a step whose own write
    // failed. The part file is therefore read again instead of using the vector.
    const std::vector<ModuleResult> saved = readModuleResults({loadRunJson(paths.group_part.string())});
    return showUnwrittenRun(written.error().context, recorder.lastDocument(), results, skipped, profile,
                            keptPartsNotice(paths, saved), write_failure);
  }
  return finishWrittenRun(options, recorder, final_info, inventory, results, skipped, profile, services.poster);
}


}  // namespace

// An empty line prints nothing, not even the blank line in front of it.
void printWorkScaleLine(const WorkScaling& scaling) {
  const std::string line = workScaleLine(scaling);
  if (!line.empty()) std::printf("\n%s\n", line.c_str());
}

bool refuseCollectOutputs(const CliOptions& options) {
  // With both options given only --json is named, because it is tested first.
  const char* option = !options.json.empty() ? "--json" : !options.telemetry.empty() ? "--telemetry" : nullptr;
  if (option == nullptr) return false;
  std::fprintf(stderr,
               "collect does not take %s: it names its run itself and writes it, telemetry included, into --out-dir "
               "(default: the current directory)\n",
               option);
  return true;
}

bool bothVendorsEnabled() {
  // The Apple filter alone is enough for true. Without it both other vendors must be enabled:
  // nvidia on and amd off gives false.
  VendorFilter filter = vendorFilterFromEnv();
  return filter.apple || (filter.nvidia && filter.amd);
}

std::string notEvaluatedText(const nlohmann::json& document, const std::vector<std::string>& codes) {
  // The order of the document's gaps decides, not the order of codes: if the document lists
  // no_hotspot before no_hotspot_library, the text of no_hotspot is returned. The code becomes
  // part of the text key, as in "pdf.limits.no_hotspot", so a code asked for here needs a text
  // under that key.
  for (const StoredGap& gap : readStoredAssessment(document).not_evaluated) {
    if (std::find(codes.begin(), codes.end(), gap.code) != codes.end()) return tr(("pdf.limits." + gap.code).c_str());
  }
  return "";
}

// Temperatures come from the results and the reasons for missing ones from the document, so both
// must belong to the same run. The reasons are looked up once and shared by all cards.
void printPeakTemps(const std::vector<ModuleResult>& results, const nlohmann::json& document) {
  std::string hotspot_reason = notEvaluatedText(document, {"no_hotspot_library", "no_hotspot"});
  std::string memory_reason = notEvaluatedText(document, {"no_memtemp_library", "no_memtemp"});
  // A value of 0 or below counts as no reading: 83.4 prints as a temperature, 0 prints n/a,
  // followed by the reason when there is one.
  auto peakLine = [](const char* label, double value, const std::string& reason) {
    if (value > 0) {
      std::printf("    %s peak  %5.1f C\n", label, value);
    } else if (!reason.empty()) {
      std::printf("    %s peak    n/a -- %s\n", label, reason.c_str());
    } else {
      std::printf("    %s peak    n/a\n", label);
    }
  };
  for (const ModuleResult& m : results) {
    if (!isStep(m.module, StepId::burnin)) continue;
    std::printf("\n============= STRESS: peak temps =============\n");
    for (const GpuModuleResult& g : m.per_gpu) {
      std::printf("  GPU %d:\n", g.gpu_index);
      // No reason is looked up for the edge sensor, so a missing value prints a bare n/a.
      peakLine("edge   ", metricValueOrZero(g, "edge_c_peak"), "");
      peakLine("hotspot", metricValueOrZero(g, "hotspot_c_peak"), hotspot_reason);
      peakLine("memory ", metricValueOrZero(g, "memory_c_peak"), memory_reason);
      if (hasMetric(g, "throttled_thermal_flag") && metricValueOrZero(g, "throttled_thermal_flag") > 0)
        std::printf(
            "    ! thermal throttle hit -- the driver slowed the card for heat (an observation; on its own not a "
            "fault)\n");
      // The flag in the results decides whether this line appears. The 108 below is only printed,
      // never compared, so it has to be kept equal to the limit by which the flag is set.
      if (hasMetric(g, "hotspot_over_throttle_proxy_flag") && metricValueOrZero(g, "hotspot_over_throttle_proxy_flag") > 0)
        std::printf("    junction reached our %.0f C high-water line (observation -- AMD reports no throttle reason)\n",
                    108.0);
    }
    std::printf("=============================================\n");
  }
}

std::vector<std::string> skippedPlanSteps(const RunProfilePlan& plan, Vendor vendor, size_t card_count) {
  std::vector<std::string> unsupported = unsupportedSteps(vendor);
  std::vector<std::string> skipped;
  for (const SuiteStep& step : suiteModulesFor(plan)) {
    // With a single card such a step could not run whatever the vendor, so it does not count as
    // one the vendor lacks.
    if (step.needs_two_gpus && card_count <= 1) continue;
    if (std::find(unsupported.begin(), unsupported.end(), step.name) != unsupported.end()) skipped.push_back(step.name);
  }
  return skipped;
}

// The file is read back instead of using a document in memory, so the screen and the exit code
// rest on what was really saved.
int showRunResult(const std::string& run_file, const std::vector<ModuleResult>& results,
                  const std::vector<std::string>& skipped, const std::string& profile) {
  nlohmann::json document = parseJsonBounded(loadRunJson(run_file));
  printResultScreen(results, document, skipped);
  if (profile == "stress") printPeakTemps(results, document);
  return exitClassCode(document);
}

// An empty output directory is shown as "." so that the printed recover command still has an
// argument for --dir.
void warnLedgersNotUpdated(const std::string& error, const RunPaths& paths) {
  std::fprintf(stderr,
               "warning: %s; the run's parts folder stays, so that `quenvale recover --dir %s` completes it once "
               "the disk has room\n",
               error.c_str(), paths.output_dir.empty() ? "." : paths.output_dir.string().c_str());
}

std::string writeFailuresOf(const std::vector<WorkerOutcome>& outcomes) {
  std::string texts;
  for (const WorkerOutcome& outcome : outcomes) {
    // The newline keeps neighbouring texts apart, so a search for a reason cannot match across two
    // of them. With no failed write the result is empty, which showUnwrittenRun takes as nothing
    // said yet.
    if (outcome.kind == WorkerEnd::write_failed) texts += outcome.detail + "\n";
  }
  return texts;
}

std::string keptPartsNotice(const RunPaths& paths, const std::vector<ModuleResult>& saved) {
  const std::string parts = paths.parts_dir.string();
  std::string steps;
  for (const ModuleResult& step : saved) {
    // Several cards can save the same step, so each name is listed once. The search includes the
    // quotes to match whole names only: 'pulse' is not found inside 'pulse_long'. Modules burnin,
    // pulse, burnin give "'burnin', 'pulse'".
    if (step.module.empty() || steps.find("'" + step.module + "'") != std::string::npos) continue;
    steps += (steps.empty() ? "'" : ", '") + step.module + "'";
  }
  // snprintf cuts the text at 4095 characters, so a very long list or path is shortened and cannot
  // overrun the buffer. The formats come from tr, so each translation has to take the same string
  // arguments as the call here.
  char text[4096];
  if (steps.empty()) {
    std::snprintf(text, sizeof text, tr("cli.collect.nothing_kept"), parts.c_str());
  } else {
    std::snprintf(text, sizeof text, tr("cli.collect.kept_in_parts"), steps.c_str(), parts.c_str(),
                  paths.output_dir.empty() ? "." : paths.output_dir.string().c_str());
  }
  return text;
}

int showUnwrittenRun(const std::string& error, const std::string& json_text, const std::vector<ModuleResult>& results,
                     const std::vector<std::string>& skipped, const std::string& profile, const std::string& notice,
                     const std::string& stopped_by) {
  // The system's reason ends the error ("cannot write <path>: No space left on device").
  const size_t colon = error.rfind(": ");
  // Takes what follows the last ": ", hence the 2: "cannot write run: No space left on device"
  // gives "No space left on device". Without such a separator the whole error is the reason.
  const std::string reason = colon == std::string::npos ? error : error.substr(colon + 2);
  // An empty reason would be found in any string and would silence the error, so it is tested
  // before the search.
  if (stopped_by.empty() || reason.empty() || stopped_by.find(reason) == std::string::npos)
    std::fprintf(stderr, "error: %s\n", error.c_str());
  std::fprintf(stderr, "%s\n", notice.empty() ? tr("cli.collect.not_written") : notice.c_str());
  nlohmann::json document = parseJsonBounded(json_text);
  printResultScreen(results, document, skipped);
  if (profile == "stress") printPeakTemps(results, document);
  // A run that was not saved must not report success: an exit class of 0 becomes 3, while 2 stays
  // 2.
  return exitClassCode(document) == 2 ? 2 : 3;
}

// The checks run in a fixed order, and the recorder is prepared last, so a run that is refused or
// not confirmed never gets that far. After that the body's return value is the command's exit
// code.
int beginCollect(const CliOptions& options, const std::string& profile, const std::string& out_dir,
                 const std::string& run_label, int32_t soak_s, const CollectOptions& labels, bool isolated,
                 const CollectBody& body) {
  if (refuseCollectOutputs(options)) return 3;
  Result<AcceleratorDiscovery> discovery = discoverAccelerators(false);
  if (!discovery) {
    std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
    // With a vendor filter set, the filter itself may be why nothing was found, so the diagnosis
    // runs only without one.
    if (bothVendorsEnabled()) {
      std::printf("%s\n%s\n", tr("cli.no_accel"), tr("cli.no_accel.diagnosing"));
      runDiagnose(options, false);
    }
    return 3;
  }
  Vendor vendor = discovery->vendor;
  Inventory& inventory = discoveredInventory(*discovery);
  if (isolated && vendor == Vendor::AMD) {
    std::fprintf(stderr, "%s\n", tr("cli.isolate.no_amd"));
    return 3;
  }
  if (inventory.gpus.empty()) {
    std::printf("%s\n%s\n", tr("cli.no_accel"), tr("cli.no_accel.diagnosing"));
    if (bothVendorsEnabled()) runDiagnose(options, false);
    return 3;
  }
  if (accelGate(inventory)) return 3;
  if (!isolated) {
    warnDriverOnce();
    if (vendor == Vendor::AMD)
      std::printf(
          "\nNOTE: AMD support is EXPERIMENTAL -- validated on AMD HW. The tests run natively\n      (HIP compute, "
          "Vulkan graphics), INCLUDING the burn-in soak that drives\n      the card to its power and thermal limit. "
          "No AMD implementation, skipped: %s.\n",
          joined(unsupportedSteps(Vendor::AMD)).c_str());
  }

  RunProfilePlan plan = profilePlan(profile, soak_s);
  // The scale changes the plan in place, so it must be applied before the plan is copied into
  // CollectRun; otherwise the body would run the unscaled steps. The scaling itself is kept for
  // the recorder's options and for the line printWorkScaleLine prints.
  const WorkScaling scaling = applyWorkScale(plan, gpuRuntime(vendor).workScale());
  RunOptions run_options =
      runOptionsFor(options, profile, out_dir, run_label, soak_s, labels, inventory, plan.soak_profile_s);
  run_options.work_scaling = scaling;
  // Probed before the confirmation, so nobody is asked to approve a heavy load for a run whose
  // output could not be written.
  Result<Unit> writable = probeOutputDirectory(run_options);
  if (!writable) {
    std::fprintf(stderr, tr("cli.collect.out_dir_unwritable"), out_dir.c_str(), writable.error().context.c_str());
    std::fprintf(stderr, "\n");
    return 3;
  }
  if (!confirmHeavyLoad(options, inventory, isolated ? "collect --isolate" : "collect")) {
    std::printf("%s\n", tr("cli.aborted"));
    return 3;
  }
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(run_options);
  if (!prepared) {
    std::fprintf(stderr, "error: %s\n", prepared.error().context.c_str());
    return 3;
  }
  // run refers to the inventory and to the recorder on this stack frame, so a body must not keep
  // either beyond its own return. The plan and the profile are copies.
  CollectRun run{vendor, inventory, profile, soak_s, plan, recorder, scaling};
  return body(run);
}

int runCollect(const CliOptions& options, const std::string& profile, const std::string& out_dir,
               const std::string& run_label, int32_t soak_s, int32_t watchdog_ms, const CollectOptions& labels,
               const CollectServices& services) {
  return beginCollect(options, profile, out_dir, run_label, soak_s, labels, false, [&](CollectRun& run) {
    // beginCollect does not take this value and leaves it at 0, so it has to be set before either
    // path below reads it.
    run.watchdog_ms = watchdog_ms;
    std::printf("\n");
    std::printf(tr("cli.collect.command"), profile.c_str());
    std::printf("\n");
    printAcceleratorLines(run.inventory);
    printWorkScaleLine(run.scaling);
    // Two NVIDIA cards go to the group path; one NVIDIA card, or four AMD cards, run in this
    // process.
    if (run.inventory.gpus.size() >= 2 && run.vendor != Vendor::AMD) return runCollectGroup(options, run, services);
    return runCollectInProcess(options, run, services);
  });
}

int runNoGuiCommand(CliOptions& options) {
  std::printf("Running 'collect' (profile diagnostic) without the GUI.\n(Use --help for all commands.)\n");
  return runCollect(options, "diagnostic", ".", "", 0, 0, CollectOptions{});
}

int runCollectCommand(CliOptions& options, int argc, char** argv, const CollectServices& services) {
  std::string profile = "diagnostic", out_dir = ".", run_label;
  int32_t soak = 0, watchdog = 0;
  bool isolate = false;
  CollectOptions labels;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = optionValue(argc, argv, i);
    bool taken = true;
    if (arg == "--isolate") {
      isolate = true;
    } else if (arg == "--soak" || arg == "--watchdog-ms") {
      // One call serves both options, and the chosen variable is the target. The upper bound is
      // the largest int32_t, the type of both variables.
      if (std::optional<Refusal> bad = countOption(argc, argv, i, 0, 2147483647, arg == "--soak" ? soak : watchdog)) {
        return refuseArgument("collect", *bad);
      }
    } else if (value == nullptr) {
      // An option that needs a value but has none ends in the same refusal as an unknown option.
      taken = false;
    } else if (arg == "--profile") {
      profile = value;
    } else if (arg == "--out-dir") {
      out_dir = value;
    } else if (arg == "--run-label") {
      run_label = value;
    } else if (arg == "--fault-label") {
      // Repeated fault labels add up, while a repeated --note or --profile keeps the last value.
      labels.fault_labels.push_back(value);
    } else if (arg == "--specimen-id") {
      labels.specimen_id = value;
    } else if (arg == "--note") {
      labels.note = value;
    } else {
      taken = false;
    }
    if (!taken) return refuseOption("collect", argv[i]);
    // Steps over the value just used. --isolate takes none, so a step here would swallow the
    // argument after it; the two count options are left to countOption, which is given i.
    if (value != nullptr && arg != "--isolate" && arg != "--soak" && arg != "--watchdog-ms") ++i;
  }
  // Checked before discovery, so a mistyped profile is refused without touching the cards.
  if (profile != "stress" && profile != "diagnostic" && profile != "endurance" && profile != "custom") {
    std::fprintf(stderr, "unknown profile: %s (use stress|diagnostic|endurance|custom)\n", profile.c_str());
    return 3;
  }
  // A recipe that cannot be read as it was saved would run as some other recipe under its name, and
  // with none saved the profile would run the diagnostic steps under the custom name.
  if (profile == "custom") {
    // Whether a recipe exists is asked first, so that a missing one gets its own message with the
    // path where it belongs, and customSuiteProblem is asked only about a saved one.
    if (!customSuiteSaved()) {
      std::fprintf(stderr, tr("cli.collect.no_recipe"), customSuitePath().c_str());
      std::fputc('\n', stderr);
      return 3;
    }
    if (std::string problem = customSuiteProblem(); !problem.empty()) {
      std::fprintf(stderr, "error: %s. Nothing was run.\n", problem.c_str());
      return 3;
    }
  }
  if (isolate) return runCollectIsolated(options, profile, out_dir, run_label, soak, watchdog, labels, services);
  return runCollect(options, profile, out_dir, run_label, soak, watchdog, labels, services);
}

}  // namespace xk
