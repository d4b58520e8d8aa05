#include "modules/step_specs.h"

#include "modules/memory/vram_module.h"
#include "modules/stage_catalog.h"

namespace xk {

const StepSpec& vramStep() {
  static const StepSpec kSpec = {
      .id = StepId::vram,
      .name = "vram",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::memory}),
      .nvidia = makeModule<cuda::VramModule>,
      .amd = makeModule<rocm::VramModule>,
  };
  return kSpec;
}

const StepSpec& vramColdStep() {
  static const StepSpec kSpec = {
      .id = StepId::vram_cold,
      .name = "vram-cold",
      .stage = StageKind::performance,
      .ran = stageRanAlways,
      .proof_rows = true,
      .zones = zones({CardZone::memory}),
      .nvidia = makeModule<cuda::VramModule>,
      .amd = makeModule<rocm::VramModule>,
  };
  return kSpec;
}

}  // namespace xk
