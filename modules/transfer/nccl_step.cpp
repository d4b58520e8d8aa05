/*
 * Describes the step to the rest of the program as one StepSpec, tying its knobs, its plan flag
 * and its performance stage to the module made for each vendor.
 */
#include "modules/step_specs.h"

#include "modules/common/shared_knobs.h"
#include "modules/transfer/nccl_module.h"

namespace xk {

const StepSpec& ncclStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "nccl", .type = KnobType::flag, .plan_flag = &RunProfilePlan::nccl,
          .profiles = {.stress = 0}},
      kSamplesKnob,
      kInnerItersKnob,
  };
  // Static storage keeps the returned reference, and the knob array behind it, usable after the
  // call.
  static const StepSpec kSpec = {
      .id = StepId::nccl,
      .name = "nccl",
      .stage = StageKind::performance,
      .ran = nullptr,
      .needs_two_gpus = true,
      .own_command = true,
      .proof_rows = true,
      .block_component = "fabric_link",
      .zones = zones({CardZone::link}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.nccl != 0; },
      .nvidia = makeModule<cuda::NcclModule>,
      .amd = makeModule<rocm::NcclModule>,
  };
  return kSpec;
}

}  // namespace xk
