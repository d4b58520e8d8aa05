/*
 * Describes the ray-query check as one constant StepSpec: its knobs, the test that plans it and
 * the module both vendors run. RayTraceModule::name() reads the name back from this spec, so the
 * two stay the same.
 */
#include "modules/step_specs.h"

#include "modules/graphics/raytrace_module.h"
#include "modules/stage_catalog.h"

namespace xk {

// Both tables are function-local statics, so the returned reference stays valid for the rest of
// the program.
const StepSpec& raytraceStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "raytrace", .type = KnobType::flag, .plan_flag = &RunProfilePlan::raytrace,
          .profiles = {.stress = 0}},
      KnobDescriptor{.name = "raytrace_iters", .type = KnobType::int32, .plan_int = &RunProfilePlan::raytrace_iters,
          .config_int = &TestConfig::raytrace_iters, .profiles = {.diagnostic = 100, .endurance = 300, .express = 30},
          .work_floor = 1},
  };
  static const StepSpec kSpec = {
      .id = StepId::raytrace,
      .name = "raytrace",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_device_selection = true,
      .needs_compute_runtime = true,
      .own_command = true,
      .proof_rows = true,
      .block_component = "rt_core",
      .quiet = true,
      .zones = zones({CardZone::compute}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.raytrace != 0; },
      .nvidia = makeModule<RayTraceModule>,
      .amd = makeModule<RayTraceModule>,
  };
  return kSpec;
}

}  // namespace xk
