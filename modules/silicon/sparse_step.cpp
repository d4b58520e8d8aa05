#include "modules/step_specs.h"

#include "modules/silicon/sparse_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& sparseStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "sparsity", .type = KnobType::flag, .plan_flag = &RunProfilePlan::sparsity,
          .profiles = {.stress = 0}},
      KnobDescriptor{.name = "sparsity_iters", .type = KnobType::int32, .plan_int = &RunProfilePlan::sparsity_iters,
          .config_int = &TestConfig::sparsity_iters, .work_floor = 1},
  };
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
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.sparsity != 0; },
      .nvidia = makeModule<SparseModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
