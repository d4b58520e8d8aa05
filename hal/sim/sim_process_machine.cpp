#include "hal/sim/sim_runtime.h"

#include <optional>
#include <string>

#include "hal/sim/sim_environment.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_visible_devices.h"

namespace xk {

bool simGpusRequested() {
  const std::optional<std::string> v = simEnv(SimEnvVariable::sim_gpus);
  return v && !v->empty();
}

namespace {

struct GlobalSim {
  SimMachine* machine = nullptr;
  std::string error;
};

GlobalSim& globalSim() {
  // Made once and never destroyed: worker threads and abandoned probes may still use it at exit.
  static GlobalSim* g = [] {
    auto* s = new GlobalSim;
    if (simGpusRequested()) {
      auto spec = parseSimGpus(simEnv(SimEnvVariable::sim_gpus).value_or(""));
      if (spec) s->machine = new SimMachine(std::move(spec.value()), nullptr, simVisibleDevicesFromEnvironment());
      else s->error = spec.error().context;
    }
    return s;
  }();
  return *g;
}

}  // namespace

SimMachine* simMachine() { return globalSim().machine; }
std::string simMachineError() { return globalSim().error; }

}  // namespace xk
