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
      .banner_title = "vram (bit-exact pattern sweep of free VRAM)",
      .banner_purpose = "finds bad memory cells in the free VRAM",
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
      .banner_title = "vram (cold: a slice of memory read back BEFORE the card is heated)",
      .banner_purpose = "a memory fault that appears only when hot is told apart from a permanent one",
      .zones = zones({CardZone::memory}),
      .nvidia = makeModule<cuda::VramModule>,
      .amd = makeModule<rocm::VramModule>,
  };
  return kSpec;
}

}  // namespace xk
