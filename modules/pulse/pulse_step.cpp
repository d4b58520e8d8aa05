#include "modules/step_specs.h"

#include "modules/pulse/pulse_module.h"

namespace xk {

const StepSpec& pulseStep() {
  static const StepSpec kSpec = {
      .id = StepId::pulse,
      .name = "pulse",
      .stage = StageKind::stress,
      .ran = nullptr,
      .timed = true,
      .quiet = true,
      .zones = zones({CardZone::compute, CardZone::memory, CardZone::cache, CardZone::power}),
      .nvidia = makeModule<PulseModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
