#include "modules/step_specs.h"

#include "modules/compute/gemm_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& gemmStep() {
  static const StepSpec kSpec = {
      .id = StepId::gemm,
      .name = "gemm",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<cuda::GemmModule>,
      .amd = makeModule<rocm::GemmModule>,
  };
  return kSpec;
}

}  // namespace xk
