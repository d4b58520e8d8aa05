/*
 * Describes the codec check to the step machinery: a health-stage step whose one knob, a flag,
 * also decides whether it is planned, with a module for NVIDIA cards and none for AMD.
 */
#include "modules/step_specs.h"

#include "modules/codec/codec_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& codecStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      KnobDescriptor{.name = "jpeg", .type = KnobType::flag, .plan_flag = &RunProfilePlan::jpeg,
          .profiles = {.stress = 0}},
  };
  // Built on the first call; later calls return the same object.
  static const StepSpec kSpec = {
      .id = StepId::codec,
      .name = "codec",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .block_component = "media_engine",
      .quiet = true,
      .zones = zones({CardZone::codec}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.jpeg != 0; },
      .nvidia = makeModule<CodecModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
