#include "modules/step_specs.h"

#include "modules/graphics/gfx_verify_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& gfxVerifyStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "gfx_verify", .type = KnobType::flag, .plan_flag = &RunProfilePlan::gfx_verify,
          .profiles = {.stress = 0}},
      KnobDescriptor{.name = "graphics_verify_frames_count", .type = KnobType::int32,
          .plan_int = &RunProfilePlan::graphics_verify_frames_count,
          .config_int = &TestConfig::graphics_verify_frames_count,
          .profiles = {.diagnostic = 256, .endurance = 1024, .express = 8},
          .work_floor = 4},
      KnobDescriptor{.name = "graphics_verify_dimension_count", .type = KnobType::int32,
          .plan_int = &RunProfilePlan::graphics_verify_dimension_count,
          .config_int = &TestConfig::graphics_verify_dimension_count},
  };
  static const StepSpec kSpec = {
      .id = StepId::gfx_verify,
      .name = "gfx-verify",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_device_selection = true,
      .quiet = true,
      .zones = zones({CardZone::compute, CardZone::graphics}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.gfx_verify != 0; },
      .nvidia = makeModule<GfxVerifyModule>,
      .amd = makeModule<GfxVerifyModule>,
  };
  return kSpec;
}

}  // namespace xk
