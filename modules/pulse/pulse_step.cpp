/*
 * Describes the pulse step as one static record, built on the first call and returned by reference
 * from then on. The one knob, pulse_seconds, decides both whether the step is planned and how long
 * it lasts, so 0 leaves it out. Only NVIDIA has a module factory here.
 */
#include "modules/step_specs.h"

#include "modules/pulse/pulse_module.h"

namespace xk {

const StepSpec& pulseStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "pulse_seconds", .type = KnobType::int32, .plan_int = &RunProfilePlan::pulse_seconds,
          .config_int = &TestConfig::pulse_seconds, .profiles = {.diagnostic = 40, .endurance = 60}, .work_floor = 9},
  };
  static const StepSpec kSpec = {
      .id = StepId::pulse,
      .name = "pulse",
      .stage = StageKind::stress,
      .ran = nullptr,
      .timed = true,
      .quiet = true,
      .zones = zones({CardZone::compute, CardZone::memory, CardZone::cache, CardZone::power}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.pulse_seconds > 0; },
      .seconds = [](const RunProfilePlan& p) { return p.pulse_seconds; },
      .nvidia = makeModule<PulseModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
