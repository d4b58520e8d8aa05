// The environment variables the simulated machine reads, in one place as the checks' are
// (core/check_environment.h): this folder asks `simEnv`, never the environment. The program reads
// them once, at its start (readSimEnvironment), so neither the machine it makes nor the devices its
// runtimes enumerate can change under a run. Until they are read (in the test program, whose tests
// each set their own) a value is taken from the environment when asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace xk {

enum class SimEnvVariable : uint8_t {
  sim_gpus,              // XK_SIM_GPUS: the machine (sim_machine.h)
  force_ptx_jit,         // CUDA_FORCE_PTX_JIT: the driver loads PTX only (sim_kernel_image.h)
  cuda_visible_devices,  // CUDA_VISIBLE_DEVICES, HIP_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES: the
  hip_visible_devices,   // runtimes' device lists (sim_visible_devices.h)
  rocr_visible_devices,
};

// The variable's name ("XK_SIM_GPUS", ...).
const char* simEnvName(SimEnvVariable variable);

// Reads every variable from the environment and keeps the values for the process. Call once,
// before the machine is first asked for.
void readSimEnvironment();

// The variable's value: as read at the program's start, or, before they were read, as the
// environment holds it now. None when unset.
std::optional<std::string> simEnv(SimEnvVariable variable);

// Tests: forget the values read, so that values come from the environment again.
void TEST_forgetSimEnvironment();

}  // namespace xk
