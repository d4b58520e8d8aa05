#include "modules/step_specs.h"

#include "modules/transfer/bandwidth_module.h"

namespace xk {

const StepSpec& bandwidthStep() {
  static const StepSpec kSpec = {
      .id = StepId::bandwidth,
      .name = "bandwidth",
      .stage = StageKind::performance,
      .ran = nullptr,
      .own_command = true,
      .proof_rows = true,
      .block_component = "pcie_link",
      .zones = zones({CardZone::memory, CardZone::cache, CardZone::link}),
      .nvidia = makeModule<cuda::BandwidthModule>,
      .amd = makeModule<rocm::BandwidthModule>,
  };
  return kSpec;
}

}  // namespace xk
