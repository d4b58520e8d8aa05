// One knob: a value a run profile (or the saved custom recipe) sets for the steps, named in the
// descriptor of each step that reads it (core/step_spec.h). Its name is the saved recipe's key and
// the name of its plan field and, when it has one, of its TestConfig field.
#pragma once

#include <cstdint>
#include <optional>

#include "core/run_profile_plan.h"
#include "core/test_config.h"

namespace xk {

enum class KnobType : int32_t { flag = 0, int32 = 1, real = 2 };

// What a recipe may set a whole-number or real knob to: from lo to hi, lo itself left out when
// above_lo. A flag is true or false.
struct KnobRange {
  double lo = 0;
  double hi = 2147483647.0;
  bool above_lo = false;
};

// The knob's value under each profile; a profile that leaves it out runs the plan field's
// initialiser. The custom profile starts from the diagnostic profile's values; a profile of any
// other name is the diagnostic profile. A flag's value is 0 or 1.
struct KnobProfiles {
  std::optional<double> diagnostic = std::nullopt;
  std::optional<double> stress = std::nullopt;
  std::optional<double> endurance = std::nullopt;
  std::optional<double> express = std::nullopt;
};

// The work scale leaves a knob of this floor alone: it sets no repeated work.
inline constexpr int32_t kNotScaled = -1;

// Exactly the member pointers of `type` are used: a flag row sets plan_flag (and config_flag when
// TestConfig has the field), an int32 row plan_int, a double row plan_real. A row that sets none of
// them is held by name: the plan and the configuration keep its value in their step_knobs, and
// `base` is its value where no profile or recipe sets it (a row with a field has its field's
// initialiser).
struct KnobDescriptor {
  const char* name;
  KnobType type;
  double base = 0;
  uint8_t RunProfilePlan::*plan_flag = nullptr;
  int32_t RunProfilePlan::*plan_int = nullptr;
  double RunProfilePlan::*plan_real = nullptr;
  bool TestConfig::*config_flag = nullptr;
  int32_t TestConfig::*config_int = nullptr;
  double TestConfig::*config_real = nullptr;
  KnobProfiles profiles = {};
  KnobRange range = {};
  // The least value a run on a scaled simulated machine keeps of an int32 knob of repeated work
  // (core/work_scale.h); kNotScaled for every other knob. One pass of a loop where once exercises
  // every path; three timing samples, since a median and a spread need them; a few copies per
  // sample, so a rate is not one copy's launch cost; the seconds a timed step needs to pass through
  // its own phases once (the express profile's burn-in is 8 s; the pulse step's flat rung and three
  // swept rungs of 2 s fit in 9 s).
  int32_t work_floor = kNotScaled;

  bool hasConfigField() const { return config_flag != nullptr || config_int != nullptr || config_real != nullptr; }
  bool heldByName() const { return plan_flag == nullptr && plan_int == nullptr && plan_real == nullptr; }
};

// The knob's value in the plan as a number (a flag's 0 or 1).
double knobValue(const RunProfilePlan& plan, const KnobDescriptor& k);
// Sets the knob in the plan: a flag to 1 for any value but 0, a whole number truncated.
void setKnobValue(RunProfilePlan& plan, const KnobDescriptor& k, double value);
// The knob's value in the configuration, for a knob that has a TestConfig field or is held by name
// (0 for any other); how a step reads a knob of its own.
double knobValue(const TestConfig& config, const KnobDescriptor& k);
// Sets the knob in the configuration, as setKnobValue sets it in the plan; a knob that has no
// TestConfig field and is not held by name is left alone.
void setKnobValue(TestConfig& config, const KnobDescriptor& k, double value);

}  // namespace xk
