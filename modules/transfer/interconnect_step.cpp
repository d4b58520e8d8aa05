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
      .zones = zones({CardZone::link}),
      .nvidia = makeModule<cuda::InterconnectModule>,
      .amd = makeModule<rocm::InterconnectModule>,
  };
  return kSpec;
}

}  // namespace xk
