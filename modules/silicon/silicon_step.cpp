/*
 * Builds the static record that ties the silicon knob to one module per vendor; the step is
 * planned when the plan's silicon value is non-zero, and the knob's stress profile carries 0.
 */
#include "modules/step_specs.h"

#include "modules/silicon/silicon_module.h"

namespace xk {

const StepSpec& siliconStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "silicon", .type = KnobType::flag, .plan_flag = &RunProfilePlan::silicon,
          .profiles = {.stress = 0}},
  };
  static const StepSpec kSpec = {
      .id = StepId::silicon,
      .name = "silicon",
      .stage = StageKind::performance,
      .ran = nullptr,
      .zones = zones({CardZone::compute}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.silicon != 0; },
      .nvidia = makeModule<cuda::SiliconModule>,
      .amd = makeModule<rocm::SiliconModule>,
  };
  return kSpec;
}

}  // namespace xk
