#include "core/knob_descriptor.h"

namespace xk {

double knobValue(const RunProfilePlan& plan, const KnobDescriptor& k) {
  switch (k.type) {
    case KnobType::flag: return plan.*k.plan_flag;
    case KnobType::int32: return plan.*k.plan_int;
    case KnobType::real: return plan.*k.plan_real;
  }
  return 0;
}

void setKnobValue(RunProfilePlan& plan, const KnobDescriptor& k, double value) {
  switch (k.type) {
    case KnobType::flag: plan.*k.plan_flag = value != 0 ? 1 : 0; break;
    case KnobType::int32: plan.*k.plan_int = static_cast<int32_t>(value); break;
    case KnobType::real: plan.*k.plan_real = value; break;
  }
}

}  // namespace xk
