#include "modules/step_specs.h"

#include "modules/graphics/raytrace_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& raytraceStep() {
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
      .nvidia = makeModule<RayTraceModule>,
      .amd = makeModule<RayTraceModule>,
  };
  return kSpec;
}

}  // namespace xk
