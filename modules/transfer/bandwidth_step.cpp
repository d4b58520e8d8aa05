/*
 * Describes the bandwidth step in one constant: its knobs, when a plan includes it, and how to
 * make each vendor's module.
 */
#include "modules/step_specs.h"

#include "modules/common/shared_knobs.h"
#include "modules/transfer/bandwidth_module.h"

namespace xk {

const StepSpec& bandwidthStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "bandwidth", .type = KnobType::flag, .plan_flag = &RunProfilePlan::bandwidth,
          .profiles = {.stress = 0}},
      kSamplesKnob,
      kInnerItersKnob,
  };
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference. The knob array is static for the same lifetime.
  static const StepSpec kSpec = {
      .id = StepId::bandwidth,
      .name = "bandwidth",
      .stage = StageKind::performance,
      .ran = nullptr,
      .own_command = true,
      .proof_rows = true,
      .block_component = "pcie_link",
      .zones = zones({CardZone::memory, CardZone::cache, CardZone::link}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.bandwidth != 0; },
      .nvidia = makeModule<cuda::BandwidthModule>,
      .amd = makeModule<rocm::BandwidthModule>,
  };
  return kSpec;
}

}  // namespace xk
