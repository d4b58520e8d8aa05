// A check step's descriptor: what every layer needs to know of a step, in one row that lives with
// the check (modules/<family>/<step>_step.cpp). The registry (modules/module_registry.h) is the
// list of these rows; the stage catalog, the suite plan, the commands, the banners, the reports,
// the judge and the desktop read a step through its row or key their own code by its `StepId`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/knob_descriptor.h"
#include "core/result.h"
#include "core/stage_kind.h"
#include "core/test_module.h"

namespace xk {

// The registered steps. A higher layer keys its own tables (report printers, judge rows, desktop
// texts) by this id, never by the step's name. The ids are the ones the steps' descriptors give,
// collected from their folders when the build is configured (cmake/step_list.cmake); the value of
// an id is no stored format and says nothing of the order in which the registry lists the steps.
enum class StepId : uint8_t {
#define XK_STEP(id, descriptor) id,
#include "step_list.inc"
#undef XK_STEP
};

// How many ids there are.
inline constexpr std::size_t kStepIdCount = 0
#define XK_STEP(id, descriptor) +1
#include "step_list.inc"
#undef XK_STEP
    ;

using ModuleFactory = std::unique_ptr<ITestModule> (*)();

// Whether a step exercised the card whose metrics are given.
using StageRanRule = bool (*)(const std::map<std::string, Measurement>& metrics);

// The parts of a card a step puts load on, as bits of `StepSpec::zones` (the desktop lights them).
enum class CardZone : uint8_t {
  compute = 1u << 0,
  memory = 1u << 1,
  cache = 1u << 2,
  link = 1u << 3,
  codec = 1u << 4,
  graphics = 1u << 5,
  power = 1u << 6,
};

constexpr uint8_t zones(std::initializer_list<CardZone> list) {
  uint8_t bits = 0;
  for (CardZone z : list) bits = static_cast<uint8_t>(bits | static_cast<uint8_t>(z));
  return bits;
}

// Whether the suite plan holds a step, from the plan's knobs.
using StepPlannedRule = bool (*)(const RunProfilePlan& plan);
// A timed step's seconds in the plan.
using StepSecondsRule = int32_t (*)(const RunProfilePlan& plan);

struct StepSpec {
  StepId id;
  // The step's name: a stored format (run records, journals, part files) and the command line's.
  const char* name;
  StageKind stage;
  StageRanRule ran;  // null: the step cannot tell whether it exercised a card
  bool needs_two_gpus = false;
  // The module picks its card from the TestConfig's selection and gets no card contexts.
  bool own_device_selection = false;
  // Its Vulkan path still enters the compute runtime.
  bool needs_compute_runtime = false;
  // The step runs for a planned duration (the plan's seconds).
  bool timed = false;
  // The step is also a command of its own name (cli/command_table.cpp).
  bool own_command = false;
  // A failed result of the step is weighed by its proof rows in the judge
  // (judge/catalogs/check_proof.cpp).
  bool proof_rows = false;
  // A step that checks one block of the card: the repair component a failure points at (findings,
  // the judge's block rules); empty for the steps that check the card as a whole.
  const char* block_component = "";
  // The desktop's log shows no start or phase lines of the step, only its one closing line.
  bool quiet = false;
  uint8_t zones = 0;  // CardZone bits
  // The knobs the step reads, its switch first. A knob that several steps read is named by each of
  // them with the same row; the knob table (modules/step_knobs.h) holds it once.
  std::span<const KnobDescriptor> knobs;
  // The suite plan holds the step when this says so (null: never), for `seconds` when it is timed.
  StepPlannedRule planned = nullptr;
  StepSecondsRule seconds = nullptr;
  // The module per vendor, in `Vendor` order; null: the vendor has no module for the step
  // (`moduleNotBuilt`: it has one this build does not carry).
  ModuleFactory nvidia = nullptr;
  ModuleFactory amd = nullptr;
  ModuleFactory apple = nullptr;
};

template <typename Module>
std::unique_ptr<ITestModule> makeModule() {
  return std::make_unique<Module>();
}

// A step a vendor has a module for, but whose module this build does not carry: asking for it
// gives no module, and the step is not counted among the vendor's unsupported steps.
std::unique_ptr<ITestModule> moduleNotBuilt();

}  // namespace xk
