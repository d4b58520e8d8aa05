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
      .banner_title = "gfx-verify (a 3D frame re-rendered must come back identical)",
      .banner_purpose = "catches rendering artifacts that every compute test passes straight through",
      .zones = zones({CardZone::compute, CardZone::graphics}),
      .nvidia = makeModule<GfxVerifyModule>,
      .amd = makeModule<GfxVerifyModule>,
  };
  return kSpec;
}

}  // namespace xk
