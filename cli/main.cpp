// Entry point of the console build: the command table without the desktop application.
#include "cli/command_table.h"
#include "core/check_environment.h"
#include "core/startup.h"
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
  return xk::runProgram(argc, argv, xk::commandTable(), hooks);
}
