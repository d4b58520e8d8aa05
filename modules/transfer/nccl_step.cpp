#include "modules/step_specs.h"

#include "modules/transfer/nccl_module.h"

namespace xk {

const StepSpec& ncclStep() {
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
      .nvidia = makeModule<cuda::NcclModule>,
      .amd = makeModule<rocm::NcclModule>,
  };
  return kSpec;
}

}  // namespace xk
