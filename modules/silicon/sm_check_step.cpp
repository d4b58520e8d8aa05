/*
 * Describes two steps that run the same NVIDIA module and share its knobs. They differ in stage,
 * in the cold knob that the second also needs, and in own_command, which the first sets.
 */
#include "modules/step_specs.h"

#include "modules/common/shared_knobs.h"
#include "modules/silicon/sm_check_module.h"
#include "modules/stage_catalog.h"

namespace xk {

namespace {

// Read by both steps of this file.
constexpr KnobDescriptor kSelftestKnob{.name = "selftest", .type = KnobType::flag,
    .plan_flag = &RunProfilePlan::selftest};
// Names both the plan field and the TestConfig field; runSmCheck reads the latter as the iteration
// count of its chains.
constexpr KnobDescriptor kSelftestItersKnob{.name = "selftest_iters", .type = KnobType::int32,
    .plan_int = &RunProfilePlan::selftest_iters, .config_int = &TestConfig::selftest_iters, .work_floor = 64};

}  // namespace

const StepSpec& smCheckStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      kSelftestKnob,
      kSelftestItersKnob,
  };
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const StepSpec kSpec = {
      .id = StepId::sm_check,
      .name = "sm-check",
      .stage = StageKind::health,
      .ran = stageRanAlways,
      .own_command = true,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.selftest != 0; },
      .nvidia = makeModule<SmCheckModule>,
      .amd = nullptr,
  };
  return kSpec;
}

const StepSpec& smCheckColdStep() {
  static constexpr KnobDescriptor kKnobs[] = {
      kSelftestKnob,
      kColdKnob,
      kSelftestItersKnob,
  };
  // With selftest at 1 and cold at 0 just sm-check is planned; selftest at 0 plans neither.
  static const StepSpec kSpec = {
      .id = StepId::sm_check_cold,
      .name = "sm-check-cold",
      .stage = StageKind::performance,
      .ran = stageRanAlways,
      .proof_rows = true,
      .zones = zones({CardZone::compute}),
      .knobs = kKnobs,
      .planned = [](const RunProfilePlan& p) { return p.selftest != 0 && p.cold != 0; },
      .nvidia = makeModule<SmCheckModule>,
      .amd = nullptr,
  };
  return kSpec;
}

}  // namespace xk
