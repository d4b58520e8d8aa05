#include "modules/step_specs.h"

#include "modules/silicon/silicon_module.h"

namespace xk {

const StepSpec& siliconStep() {
  static const StepSpec kSpec = {
      .id = StepId::silicon,
      .name = "silicon",
      .stage = StageKind::performance,
      .ran = nullptr,
      .banner_title = "silicon (compute units, clock, FMA per clock and cache latency, read by the die's own work)",
      .banner_purpose = "what the chip does, set against its model's datasheet by the judge",
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<cuda::SiliconModule>,
      .amd = makeModule<rocm::SiliconModule>,
  };
  return kSpec;
}

}  // namespace xk
