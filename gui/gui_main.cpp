// Entry point of the build with the desktop application: the bare program and `gui` open it.
#include "cli/command_table.h"
#include "core/check_environment.h"
#include "core/startup.h"
#include "gui/gui_app.h"
#include "hal/runtime/hsa_override.h"
#include "hal/sim/sim_environment.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_stand_in.h"

int main(int argc, char** argv) {
  // The simulated machine's variables are read here, once (hal/sim/sim_environment.h).
  xk::readSimEnvironment();
  // XK_SIM_GPUS puts the simulated machine in the cards' place, and the process then runs in the
  // machine's time (see sim_process_clock.h).
  xk::installSimulatedMachine();
  // The checks' variables are read here, once (core/check_environment.h).
  xk::readCheckEnvironment();
  xk::installSimProcessClock();
  if (!xk::simMachineDescribable()) return 3;
  xk::StartupHooks hooks;
  hooks.rerun = xk::hsaOverrideReexec;
  hooks.open_gui = xk::gui::runGui;
  xk::CommandTable table = xk::commandTable();
  table.set("gui", xk::guiCommand(xk::gui::runGui));
  return xk::runProgram(argc, argv, table, hooks);
}
