/*
 * Reads and writes one knob as a double, in a run plan or a test configuration, whatever the type
 * of the field behind it. A knob with no plan field lives in the record's step_knobs map under its
 * name; for the others a member pointer selects the field. The plan overloads choose that pointer
 * by type, the configuration overloads by which one is set, so a descriptor's type and pointers
 * must agree.
 */
#include "core/knob_descriptor.h"

namespace xk {

namespace {

// The value a knob held by name keeps in `held`: a flag 0 or 1, a whole number truncated.
double heldValue(const KnobDescriptor& k, double value) {
  // A value for a whole-number knob must fit int32_t once its fraction is cut: 2.9 is kept as 2.
  switch (k.type) {
    case KnobType::flag: return value != 0 ? 1 : 0;
    case KnobType::int32: return static_cast<int32_t>(value);
    case KnobType::real: break;
  }
  return value;
}

// Uses find rather than operator[], so reading an unset knob returns its base without adding an
// entry to the map.
double valueByName(const std::map<std::string, double>& held, const KnobDescriptor& k) {
  const auto it = held.find(k.name);
  return it == held.end() ? k.base : it->second;
}

}  // namespace

double knobValue(const RunProfilePlan& plan, const KnobDescriptor& k) {
  if (k.heldByName()) return valueByName(plan.step_knobs, k);
  switch (k.type) {
    case KnobType::flag: return plan.*k.plan_flag;
    case KnobType::int32: return plan.*k.plan_int;
    case KnobType::real: return plan.*k.plan_real;
  }
  return 0;
}

void setKnobValue(RunProfilePlan& plan, const KnobDescriptor& k, double value) {
  if (k.heldByName()) {
    plan.step_knobs[k.name] = heldValue(k, value);
    return;
  }
  switch (k.type) {
    case KnobType::flag: plan.*k.plan_flag = value != 0 ? 1 : 0; break;
    case KnobType::int32: plan.*k.plan_int = static_cast<int32_t>(value); break;
    case KnobType::real: plan.*k.plan_real = value; break;
  }
}

double knobValue(const TestConfig& config, const KnobDescriptor& k) {
  if (k.heldByName()) return valueByName(config.step_knobs, k);
  if (k.config_flag != nullptr) return config.*k.config_flag ? 1 : 0;
  if (k.config_int != nullptr) return config.*k.config_int;
  if (k.config_real != nullptr) return config.*k.config_real;
  return 0;
}

void setKnobValue(TestConfig& config, const KnobDescriptor& k, double value) {
  if (k.heldByName()) {
    config.step_knobs[k.name] = heldValue(k, value);
  } else if (k.config_flag != nullptr) {
    config.*k.config_flag = value != 0;
  } else if (k.config_int != nullptr) {
    config.*k.config_int = static_cast<int32_t>(value);
  } else if (k.config_real != nullptr) {
    config.*k.config_real = value;
  }
}

}  // namespace xk
