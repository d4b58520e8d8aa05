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
      .banner_title = "di/dt (a modulated current square wave swept across the kHz band)",
      .banner_purpose = "asks whether the board's power delivery survives the current STEP, not the heat",
      .zones = zones({CardZone::compute, CardZone::memory, CardZone::cache, CardZone::power}),
      .nvidia = makeModule<PulseModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
