#include "modules/step_specs.h"

#include "modules/silicon/sm_check_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& smCheckStep() {
  static const StepSpec kSpec = {
      .id = StepId::sm_check,
      .name = "sm-check",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<SmCheckModule>,
      .amd = nullptr,
  };
  return kSpec;
}

const StepSpec& smCheckColdStep() {
  static const StepSpec kSpec = {
      .id = StepId::sm_check_cold,
      .name = "sm-check-cold",
      .stage = StageKind::performance,
      .ran = stageRanAlways,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<SmCheckModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
