#include "modules/step_specs.h"

#include "modules/silicon/silicon_module.h"

namespace xk {

const StepSpec& siliconStep() {
  static const StepSpec kSpec = {
      .id = StepId::silicon,
      .name = "silicon",
      .stage = StageKind::performance,
      .ran = nullptr,
      .zones = zones({CardZone::compute}),
      .nvidia = makeModule<cuda::SiliconModule>,
      .amd = makeModule<rocm::SiliconModule>,
  };
  return kSpec;
}

}  // namespace xk
