/*
 * Describes two steps that run the same VRAM module, one in the health stage and one in the
 * performance stage. Each function returns a reference to a static spec built on its first call,
 * and the knob tables are static too, so the spec can go on referring to them. The steps differ in
 * stage, knobs and the plan flags they need.
 */
#include "modules/step_specs.h"

#include "modules/common/shared_knobs.h"
#include "modules/memory/vram_module.h"
#include "modules/stage_catalog.h"

namespace xk {

namespace {

// Read by both steps of this file.
constexpr KnobDescriptor kVramKnob{.name = "vram", .type = KnobType::flag, .plan_flag = &RunProfilePlan::vram};
// sweepVram multiplies the free bytes by this, so 0 would leave it a target of no bytes.
constexpr KnobDescriptor kVramFractionKnob{.name = "vram_fraction", .type = KnobType::real,
    .plan_real = &RunProfilePlan::vram_fraction, .config_real = &TestConfig::vram_fraction,
    .profiles = {.express = 0.6}, .range = {.lo = 0, .hi = 1, .above_lo = true}};

}  // namespace

const StepSpec& vramStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      kVramKnob,
      kVramFractionKnob,
      KnobDescriptor{.name = "vram_soak_s", .type = KnobType::int32, .plan_int = &RunProfilePlan::vram_soak_s,
          .config_int = &TestConfig::vram_soak_s, .profiles = {.diagnostic = 30, .stress = 15, .endurance = 60},
          .work_floor = 1},
      KnobDescriptor{.name = "vram_static_s", .type = KnobType::int32, .plan_int = &RunProfilePlan::vram_static_s,
          .config_int = &TestConfig::vram_static_s, .work_floor = 1},
  };
  static const StepSpec kSpec = {
      .id = StepId::vram,
      .name = "vram",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::memory}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.vram != 0; },
      .nvidia = makeModule<cuda::VramModule>,
      .amd = makeModule<rocm::VramModule>,
  };
  return kSpec;
}

// Planned only when both vram and cold are set in the plan. It takes no soak or static-read knob,
// and it leaves own_command at its default.
const StepSpec& vramColdStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      kVramKnob,
      kColdKnob,
      kVramFractionKnob,
  };
  static const StepSpec kSpec = {
      .id = StepId::vram_cold,
      .name = "vram-cold",
      .stage = StageKind::performance,
      .ran = stageRanAlways,
      .proof_rows = true,
      .zones = zones({CardZone::memory}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.vram != 0 && p.cold != 0; },
      .nvidia = makeModule<cuda::VramModule>,
      .amd = makeModule<rocm::VramModule>,
  };
  return kSpec;
}

}  // namespace xk
