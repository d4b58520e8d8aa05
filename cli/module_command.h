// What every single-module command shares: one module run on the usable cards with the evidence
// around it, the command's run document (partial after an operator stop), "--json" and the exit code.
#pragma once

#include <functional>
#include <string>

#include "core/check_options.h"
#include "core/cli_options.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/test_module.h"
#include "hal/inventory/inventory.h"
#include "modules/module_registry.h"
#include "records/run_recorder.h"

namespace xk {

// Runs the module on the cards with the evidence a suite step gathers around it (kernel-log lines,
// temperatures before and after, host load) and its duration in the process clock.
ModuleResult runModuleWithEvidence(ITestModule& module, const TestConfig& config, const std::vector<GpuContext>& cards,
                                   const Inventory& inventory);

// Runs the module on every card the runtime can use; each card it cannot use gets the gate's
// explanation. With no usable card the module does not run.
ModuleResult runModuleOnGpus(ITestModule& module, const TestConfig& config, const Inventory& inventory);

// Builds the document of the one result (a partial "operator_stop" document when stopped), writes
// it to "--json" when given, prints the card assessments and outcome lines and answers the exit class
// (a document that could not be written to "--json" never answers a pass: unrecordedRunCode).
int finishModuleCommand(const CliOptions& options, const std::string& command, const Inventory& inventory,
                        const ModuleResult& result, bool stopped, const WorkScaling& scaling = {});

// Builds and writes the document only when a "--json" path was given; false when it was not written.
bool emitRunJson(const CliOptions& options, const std::string& command, Status verdict, const Inventory& inventory,
                 const std::vector<ModuleResult>& results);

// A single-module command from discovery to exit code: a "--json" path that cannot be written is
// refused first (refuseUnwritableRunJson, exit 3), then discovery (its error, or "no accelerators"
// when it found no card: exit 3), the gate, the module of the step for the discovered vendor (a
// vendor without one: the "not built for this device" verdict line, exit 3, no banner), the step's
// banner, the run timed around it by the process clock (the wall clock; a simulated machine's own
// clock on simulated cards), the step's report, then finishModuleCommand.
// The console interrupt stops every such command as it stops a run (the first lets the step end
// and the document is the partial one of an operator stop). "vram" also records itself: earlier
// crashed runs are swept first, its run directory is opened with openCommandRun and its sweep
// passes go to the journal.
int runSingleModuleCommand(const CliOptions& options, const std::string& step, const TestConfig& config,
                           const ModuleLookup& lookup = lookupModule);

// The run directory of a command that records itself ("vram", "burnin"): the run's folder under the
// store's runs folder, an in-progress run file with the cards and no results and a "module_start"
// record, so that a process that dies during the step leaves a run to recover. The configuration
// gets the run's id and, when it names none, the run's telemetry path. What cannot be written is
// one warning on standard error and the step runs on. `scaling` is what a simulated machine's
// work scale does to the step, recorded as the run's "work_scale".
RunRecorder openCommandRun(const CliOptions& options, const Inventory& inventory, TestConfig& config,
                           const std::string& step, const WorkScaling& scaling = {});

// The clean end of such a run: its lock released, its journal and parts folder gone (a telemetry
// stream stays) and the in-progress run file removed.
void finishCommandRun(RunRecorder& recorder);

// Runs crash recovery over the standard places, as at the start of a recorded run.
void sweepCrashOrphans(const CliOptions& options);

// The handler of a single-module command: while no vendor has a module for the step in this
// build, the command is not available (nothing is discovered); otherwise runSingleModuleCommand.
std::function<int(CliOptions&)> singleModuleHandler(const std::string& step);
std::function<int(CliOptions&, const TestConfig&)> singleModuleHandlerWithConfig(const std::string& step);
// "vram": its options copied into a default configuration.
std::function<int(CliOptions&, const VramOptions&)> vramCommandHandler();

}  // namespace xk
