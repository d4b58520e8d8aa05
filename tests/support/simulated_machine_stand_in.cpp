// The test program's start: as the program's own, the simulated machine stands in for the cards
// while a test sets XK_SIM_GPUS.
#include "hal/sim/sim_stand_in.h"

namespace {

[[maybe_unused]] const bool kSimulatedMachineInstalled = [] {
  xk::installSimulatedMachine();
  return true;
}();

}  // namespace
