// Entry point: wires the command handlers of every subsystem into the dispatch table. A row given
// {} reads and refuses its arguments, then answers that the command is not available in this build.
#include "core/command_dispatch.h"
#include "hal/runtime/hsa_override.h"
#include "core/startup.h"
#include "cli/analyze_command.h"
#include "cli/collect_command.h"
#include "cli/consistency_command.h"
#include "cli/diagnose_command.h"
#include "cli/didt_command.h"
#include "cli/discover_command.h"
#include "cli/record_commands.h"
#include "cli/recover_command.h"
#include "cli/verify_command.h"
#include "cli/module_command.h"
#include "cli/pdf_command.h"
#include "cli/run_one_command.h"
#include "cli/monitor_command.h"
#include "cli/gfx_command.h"
#include "hal/sim/sim_process_clock.h"

namespace {

xk::CommandTable commandTable() {
  using namespace xk;
  CommandTable t;
  t.set("bandwidth", takesNothing(singleModuleHandler("bandwidth")));
  t.set("gemm", takesNothing(singleModuleHandler("gemm")));
  t.set("sm-check", takesNothing(singleModuleHandler("sm-check")));
  t.set("consistency", takesNothing(runConsistency));
  t.set("raytrace", takesNothing({}));
  t.set("codec", takesNothing(singleModuleHandler("codec")));
  t.set("sparse", takesNothing(singleModuleHandler("sparse")));
  t.set("--no-gui", takesNothing(runNoGuiCommand));
  t.set("discover", ownArgumentsWithOptions(runDiscoverCommand));
  t.set("vram", vramCommand(vramCommandHandler()));
  t.set("burnin", burninCommand({}));
  t.set("interconnect", interconnectCommand(singleModuleHandlerWithConfig("interconnect")));
  t.set("nccl", ncclCommand(singleModuleHandlerWithConfig("nccl")));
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
  t.set("gui", guiCommand({}));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // On simulated cards the process runs in the machine's time (see sim_process_clock.h).
  xk::installSimProcessClock();
  xk::StartupHooks hooks;
  hooks.rerun = xk::hsaOverrideReexec;
  return xk::runProgram(argc, argv, commandTable(), hooks);
}
