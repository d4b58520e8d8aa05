/*
 * Maps each command name to a handler wrapped in the argument reader that suits it, and checks
 * that a requested simulated machine could be loaded. The step commands are added first, under
 * names taken from stepName, and the remaining commands follow under literal names. The wrapper
 * chosen for a row decides how its arguments are read before the handler runs, so the two have to
 * match.
 */
#include "cli/command_table.h"

#include "cli/analyze_command.h"
#include "cli/burnin_command.h"
#include "cli/collect_command.h"
#include "cli/consistency_command.h"
#include "cli/diagnose_command.h"
#include "cli/didt_command.h"
#include "cli/discover_command.h"
#include "cli/gfx_command.h"
#include "cli/module_command.h"
#include "cli/monitor_command.h"
#include "cli/pdf_command.h"
#include "cli/raytrace_command.h"
#include "cli/record_commands.h"
#include "cli/recover_command.h"
#include "cli/run_one_command.h"
#include "cli/verify_command.h"
#include "hal/sim/sim_runtime.h"
#include "modules/module_registry.h"

#include <cstdio>

namespace xk {

namespace {

// The commands of the steps that run on their own (their descriptors' `own_command`), each named
// as its step.
void addStepCommands(CommandTable& t) {
  // For steps that take no arguments of their own: the generic single-module handler is built from
  // the step's name.
  const auto alone = [](StepId step) { return takesNothing(singleModuleHandler(stepName(step))); };
  // The row's key comes from the same StepId as the step, so a renamed step carries its command
  // name along. The table is captured by reference, and the lambda must not outlive this call.
  const auto set = [&t](StepId step, auto handler) { t.set(stepName(step), std::move(handler)); };
  set(StepId::bandwidth, alone(StepId::bandwidth));
  set(StepId::gemm, alone(StepId::gemm));
  set(StepId::sm_check, alone(StepId::sm_check));
  set(StepId::raytrace, takesNothing(runRaytrace));
  set(StepId::codec, alone(StepId::codec));
  set(StepId::sparse, alone(StepId::sparse));
  set(StepId::vram, vramCommand(vramCommandHandler()));
  set(StepId::burnin, burninCommand(runBurnin));
  set(StepId::interconnect, interconnectCommand(singleModuleHandlerWithConfig(stepName(StepId::interconnect))));
  set(StepId::nccl, ncclCommand(singleModuleHandlerWithConfig(stepName(StepId::nccl))));
}

}  // namespace

CommandTable commandTable() {
  CommandTable t;
  addStepCommands(t);
  t.set("consistency", takesNothing(runConsistency));
  t.set("--no-gui", takesNothing(runNoGuiCommand));
  t.set("discover", ownArgumentsWithOptions(runDiscoverCommand));
  t.set("didt", ownArguments(runDidt));
  t.set("gfx", gfxCommand(runGfx));
  t.set("diagnose", diagnoseCommand(runDiagnose));
  t.set("upload", ownArgumentsWithOptions(runUpload));
  t.set("settings", ownArguments(runSettings));
  t.set("recover", ownArgumentsWithOptions(runRecover));
  t.set("analyze", analyzeCommand(runAnalyze));
  t.set("score", ownArgumentsGuarded(runScore));
  t.set("monitor", ownArguments(runMonitor));
  t.set("verify", ownArgumentsGuarded(runVerify));
  t.set("qr", ownArgumentsGuarded(runQr));
  t.set("cat", ownArgumentsGuarded(runCat));
  t.set("pdf", pdfCommand(runPdf));
  t.set("history", ownArgumentsGuarded(runHistory));
  t.set("__run-one", ownArgumentsWithOptions(runRunOneCommand));
  t.set("collect", ownArgumentsWithOptions([](CliOptions& o, int argc, char** argv) {
          return runCollectCommand(o, argc, argv);
        }));
  // An empty handler makes this a row that reads its arguments and then reports that the command
  // isn't available in this build.
  t.set("gui", guiCommand({}));
  return t;
}

bool simMachineDescribable() {
  // Without a request for simulated cards there is nothing to describe, so the answer is true and
  // simMachine() isn't consulted. An error is printed just when the request was made and the
  // machine is null.
  if (!simGpusRequested() || simMachine() != nullptr) return true;
  std::fprintf(stderr, "error: %s\n", simMachineError().c_str());
  return false;
}


}  // namespace xk
