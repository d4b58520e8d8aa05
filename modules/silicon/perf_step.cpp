/*
 * Describes the perf step as one StepSpec, built on the first call, with separate NVIDIA and AMD
 * module factories behind the same name, zones and knob.
 */
#include "modules/step_specs.h"

#include "modules/silicon/amd_perf_module.h"
#include "modules/silicon/perf_module.h"

namespace xk {

const StepSpec& perfStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "perf", .type = KnobType::flag, .plan_flag = &RunProfilePlan::perf,
          .profiles = {.stress = 0}},
  };
  // Static, so the reference returned stays valid after the call.
  static const StepSpec kSpec = {
      .id = StepId::perf,
      .name = "perf",
      .stage = StageKind::performance,
      .ran = nullptr,
      .zones = zones({CardZone::compute, CardZone::memory, CardZone::cache}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.perf != 0; },
      .nvidia = makeModule<PerfModule>,
      .amd = makeModule<rocm::PerfModule>,
  };
  return kSpec;
}

}  // namespace xk
