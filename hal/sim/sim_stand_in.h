// The simulated machine as the cards' stand-in (hal/runtime/card_stand_in.h): while XK_SIM_GPUS is
// set, the GPU runtime layer's runtimes, collective, JPEG codec library and Vulkan entry are the
// machine's (sim_runtime.h). The program installs it at its start, before any check runs.
#pragma once

namespace xk {

// Installs the simulated machine as the process's stand-in for the cards; idempotent.
void installSimulatedMachine();

}  // namespace xk
