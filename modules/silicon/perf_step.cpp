#include "modules/step_specs.h"

#include "modules/silicon/amd_perf_module.h"
#include "modules/silicon/perf_module.h"

namespace xk {

const StepSpec& perfStep() {
  static const StepSpec kSpec = {
      .id = StepId::perf,
      .name = "perf",
      .stage = StageKind::performance,
      .ran = nullptr,
      .zones = zones({CardZone::compute, CardZone::memory, CardZone::cache}),
      .nvidia = makeModule<PerfModule>,
      .amd = makeModule<rocm::PerfModule>,
  };
  return kSpec;
}

}  // namespace xk
