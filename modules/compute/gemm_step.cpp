#include "modules/step_specs.h"

#include "modules/compute/gemm_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& gemmStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "compute", .type = KnobType::flag, .plan_flag = &RunProfilePlan::compute},
      KnobDescriptor{.name = "gemm_iters", .type = KnobType::int32, .plan_int = &RunProfilePlan::gemm_iters,
          .config_int = &TestConfig::gemm_iters,
          .profiles = {.diagnostic = 60, .stress = 10, .endurance = 200, .express = 3}, .work_floor = 1},
      KnobDescriptor{.name = "gemm_exact_c4_inputs", .type = KnobType::int32,
          .plan_int = &RunProfilePlan::gemm_exact_c4_inputs, .config_int = &TestConfig::gemm_exact_c4_inputs,
          .profiles = {.diagnostic = 12, .endurance = 24, .express = 1}, .work_floor = 1},
  };
  static const StepSpec kSpec = {
      .id = StepId::gemm,
      .name = "gemm",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.compute != 0; },
      .nvidia = makeModule<cuda::GemmModule>,
      .amd = makeModule<rocm::GemmModule>,
  };
  return kSpec;
}

}  // namespace xk
