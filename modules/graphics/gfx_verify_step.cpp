#include "modules/step_specs.h"

#include "modules/graphics/gfx_verify_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& gfxVerifyStep() {
  static const StepSpec kSpec = {
      .id = StepId::gfx_verify,
      .name = "gfx-verify",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_device_selection = true,
      .quiet = true,
      .zones = zones({CardZone::compute, CardZone::graphics}),
      .nvidia = makeModule<GfxVerifyModule>,
      .amd = makeModule<GfxVerifyModule>,
  };
  return kSpec;
}

}  // namespace xk
