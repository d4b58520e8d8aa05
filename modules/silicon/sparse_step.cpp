#include "modules/step_specs.h"

#include "modules/silicon/sparse_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& sparseStep() {
  static const StepSpec kSpec = {
      .id = StepId::sparse,
      .name = "sparse",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .block_component = "sm_compute",
      .quiet = true,
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<SparseModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
