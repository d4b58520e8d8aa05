/*
 * Runs the burn-in soak as a command, from discovery to exit code. runBurnin picks the vendor
 * path; each path asks for confirmation, builds its config and module, and hands them to
 * runRecordedSoak, which both share. There the work scale is applied, the run record opened and
 * the stop handler installed before the soak starts, and the record is closed before the final
 * result is reported. Refusals and failures ahead of the soak return 3.
 */
#include "cli/burnin_command.h"

#include <cstdio>

#include "cli/accelerator_discovery.h"
#include "cli/cli_suite_callbacks.h"
#include "cli/module_command.h"
#include "cli/phase_lines.h"
#include "cli/soak_progress.h"
#include "cli/stop_journal.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/inventory/accel_gate.h"
#include "hal/runtime/gpu_runtime.h"
#include "judge/card/ras_findings.h"
#include "modules/module_registry.h"
#include "modules/plan_work_scale.h"
#include "modules/soak/amd/amd_soak_module.h"
#include "modules/soak/soak_module.h"
#include "modules/suite_plan.h"
#include "report/evidence_words.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/soak_report.h"
#include "report/test_banner.h"

namespace xk {

namespace {

// The stream's place, unless the operator named it.
void finishBurninRun(RunRecorder& recorder, const CliOptions& options) {
  // Copied before finishCommandRun gets the recorder, so the line printed below does not depend on
  // what finishing does to its paths.
  const std::string stream = recorder.paths().telemetry.string();
  finishCommandRun(recorder);
  if (!options.telemetry.empty() || stream.empty()) return;
  std::printf(tr("cli.burnin.stream"), stream.c_str());
  std::printf("\n");
}

// Banner (and loads line), bar, the run on the usable cards, the report.
ModuleResult runSoakWithReport(ITestModule& module, const TestConfig& config, const Inventory& inventory,
                               bool loads_line) {
  const SuiteStep step = suiteStep(StepId::burnin, config.soak_seconds);
  const SuiteCallbacks callbacks = cliSuiteHooks(config);
  // The NVIDIA path passes true and gets the suite's start hook; the AMD path prints the plain
  // banner, flushed so that it shows before the long run begins.
  if (loads_line) {
    callbacks.on_start(step);
  } else {
    testBanner(StepId::burnin);
    std::fflush(stdout);
  }
  ModuleResult result;
  {
    // The bar lives only in this inner block, so its handle is released before on_done prints the
    // report.
    const std::shared_ptr<void> bar = callbacks.make_progress(step);
    result = runModuleOnGpus(module, config, inventory);
  }
  // A result that came back without a module name takes the step's name, so that the report and
  // the exit summary can label it.
  if (result.module.empty()) result.module = stepName(StepId::burnin);
  callbacks.on_done(step, result, inventory);
  return result;
}

// The config is taken by value because scaling and the hooks change it. Scaling has to come first:
// the recorder is opened with the config as it will run.
int runRecordedSoak(CliOptions& options, ITestModule& module, TestConfig config, const Inventory& inventory,
                    bool nvidia) {
  const WorkScaling scaling = applyWorkScale(config, gpuRuntime(nvidia ? Vendor::NVIDIA : Vendor::AMD).workScale());
  if (scaling.scaled()) std::printf("%s\n", localizedEvidence(workScaleLine(scaling)).c_str());
  RunRecorder recorder = openCommandRun(options, inventory, config, stepName(StepId::burnin), scaling);
  installStopHandler(true);
  // The soak learns of a stop request by calling this function, so it is set before the run
  // begins.
  config.should_stop = stopRequested;
  if (nvidia) hookStressLabel(config);
  hookSoakClock(config);
  hookConsolePhases(config);
  ModuleResult result;
  {
    // The journal object exists for the length of the soak only and is gone before the record is
    // finished.
    const StopJournal stop_journal(recorder.paths().journal);
    result = runSoakWithReport(module, config, inventory, nvidia);
  }
  finishBurninRun(recorder, options);
  return finishModuleCommand(options, stepName(StepId::burnin), inventory, result, stopRequested(), scaling);
}

bool confirmed(const CliOptions& options, const Inventory& inventory) {
  if (confirmHeavyLoad(options, inventory, stepName(StepId::burnin))) return true;
  std::printf("%s\n", tr("cli.aborted"));
  return false;
}

// Only the duration, the telemetry path and the power option reach the config here, which is why
// amdLoadNote tells the user that a chosen load is ignored.
int runAmdBurnin(CliOptions& options, const Inventory& inventory, const BurninOptions& burnin) {
  sweepCrashOrphans(options);
  if (!confirmed(options, inventory)) return 3;
  TestConfig config;
  config.soak_seconds = burnin.soak_s;
  config.telemetry_path = options.telemetry;
  config.max_power = burnin.max_power;
  amdLoadNote(burnin, "AMD");
  std::unique_ptr<ITestModule> module = burninModule(Vendor::AMD);
  return runRecordedSoak(options, *module, config, inventory, false);
}

int runNvidiaBurnin(CliOptions& options, const Inventory& inventory, const BurninOptions& burnin) {
  // The gate comes first, so a refused machine is neither swept for orphans nor asked to confirm.
  if (accelGate(inventory)) return 3;
  sweepCrashOrphans(options);
  if (!confirmed(options, inventory)) return 3;
  TestConfig config = buildBurninConfig(burnin);
  config.telemetry_path = options.telemetry;
  burninGemmNote(burnin);
  std::unique_ptr<ITestModule> module = burninModule(Vendor::NVIDIA);
  return runRecordedSoak(options, *module, config, inventory, true);
}

}  // namespace

// Every vendor other than AMD gets the CUDA soak.
std::unique_ptr<ITestModule> burninModule(Vendor vendor) {
  if (vendor == Vendor::AMD) return std::make_unique<rocm::SoakModule>();
  return std::make_unique<cuda::SoakModule>();
}

void burninGemmNote(const BurninOptions& burnin) {
  // Compute 0 with one stream passes silently; two streams, for example, print the note. The run
  // goes on either way.
  if (burnin.gemm_compute != 0 || burnin.gemm_streams_count != 1)
    std::fprintf(stderr, "note: --gemm-prec and --gemm-streams are ignored: the soak runs no library GEMM.\n");
}

void amdLoadNote(const BurninOptions& burnin, const char* vendor_name) {
  if (burnin.load.empty()) return;
  std::fprintf(stderr,
               "note: --load '%s' is NOT honored by the %s soak -- it runs the card's default soak heater. Only the "
               "duration, --telemetry and --max-power apply on this path.\n",
               burnin.load.c_str(), vendor_name);
}

int runBurnin(CliOptions& options, const BurninOptions& burnin) {
  // Checked before discovery, so an unwritable output file ends the command before any card is
  // touched.
  if (refuseUnwritableRunJson(options)) return 3;
  Result<AcceleratorDiscovery> discovery = discoverAccelerators(false);
  if (discovery && discovery->vendor == Vendor::AMD) {
    Inventory& inventory = discoveredInventory(*discovery);
    if (inventory.gpus.empty()) {
      std::printf("%s\n", tr("cli.no_accel"));
      return 3;
    }
    return runAmdBurnin(options, inventory, burnin);
  }
  if (!discovery) {
    if (!vendorFilterFromEnv().nvidia) {
      std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
      return 3;
    }
    // NVIDIA is enumerated again on its own after a failed discovery. If it fails, its own error
    // is printed in place of the combined one. If it succeeds with no cards, which
    // discoverAccelerators treats as a failure, the empty inventory is caught below and the plain
    // "no accelerator" text is printed.
    Result<NvidiaDiscovery> nvidia = enumerateCuda(attachRasFindings);
    if (!nvidia) {
      std::fprintf(stderr, "error: %s\n", nvidia.error().context.c_str());
      return 3;
    }
    // The failed result is replaced by a fresh record. Its vendor must be set by hand, since
    // discoveredInventory chooses by it.
    discovery = AcceleratorDiscovery{};
    discovery->vendor = Vendor::NVIDIA;
    discovery->nvidia = std::move(nvidia.value());
  }
  // A reference into the local discovery, which therefore has to stay alive until the run returns.
  Inventory& inventory = discoveredInventory(*discovery);
  if (inventory.gpus.empty()) {
    std::printf("%s\n", tr("cli.no_accel"));
    return 3;
  }
  printCardsNotTested(inventory);
  return runNvidiaBurnin(options, inventory, burnin);
}

}  // namespace xk
