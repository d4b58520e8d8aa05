#include "modules/step_specs.h"

#include "modules/transfer/interconnect_module.h"

namespace xk {

const StepSpec& interconnectStep() {
  static const StepSpec kSpec = {
      .id = StepId::interconnect,
      .name = "interconnect",
      .stage = StageKind::performance,
      .ran = nullptr,
      .needs_two_gpus = true,
      .own_command = true,
      .proof_rows = true,
      .block_component = "fabric_link",
      .quiet = true,
      .banner_title = "interconnect (GPU-to-GPU P2P reachability + bandwidth)",
      .banner_purpose = "GPU-to-GPU reachability and link speed (needs >= 2 GPUs)",
      .zones = zones({CardZone::link}),
      .nvidia = makeModule<cuda::InterconnectModule>,
      .amd = makeModule<rocm::InterconnectModule>,
  };
  return kSpec;
}

}  // namespace xk
