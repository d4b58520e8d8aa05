/*
 * Defines the burnin step as one constant record, built on the first call and then shared by
 * reference. Both vendor entries name a module factory without calling it, so looking the step up
 * creates no soak module.
 */
#include "modules/step_specs.h"

#include "modules/soak/amd/amd_soak_module.h"
#include "modules/soak/soak_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& burninStep() {
  static const StepSpec kSpec = {
      .id = StepId::burnin,
      .name = "burnin",
      .stage = StageKind::stress,
      .ran = verifyRan,
      .timed = true,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::compute, CardZone::cache, CardZone::memory, CardZone::link, CardZone::codec,
                      CardZone::graphics, CardZone::power}),
      .nvidia = makeModule<cuda::SoakModule>,
      .amd = makeModule<rocm::SoakModule>,
  };
  return kSpec;
}

}  // namespace xk
