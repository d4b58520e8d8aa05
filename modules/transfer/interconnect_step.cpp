#include "modules/step_specs.h"

#include "modules/common/shared_knobs.h"
#include "modules/transfer/interconnect_module.h"

namespace xk {

const StepSpec& interconnectStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "topology", .type = KnobType::flag, .plan_flag = &RunProfilePlan::topology,
          .profiles = {.stress = 0}},
      kSamplesKnob,
      kInnerItersKnob,
      KnobDescriptor{.name = "p2p_time_budget_s", .type = KnobType::real,
          .plan_real = &RunProfilePlan::p2p_time_budget_s, .config_real = &TestConfig::p2p_time_budget_s,
          .profiles = {.endurance = 1800.0}, .range = {.lo = 0, .hi = 1e9}},
  };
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
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.topology != 0; },
      .nvidia = makeModule<cuda::InterconnectModule>,
      .amd = makeModule<rocm::InterconnectModule>,
  };
  return kSpec;
}

}  // namespace xk
