#include "modules/step_knobs.h"

#include <algorithm>
#include <string_view>

#include "modules/module_registry.h"

namespace xk {

std::vector<KnobDescriptor> knobTableOf(const std::vector<const StepSpec*>& steps) {
  std::vector<KnobDescriptor> table;
  for (const StepSpec* step : steps) {
    for (const KnobDescriptor& k : step->knobs) {
      const bool named = std::any_of(table.begin(), table.end(),
                                     [&k](const KnobDescriptor& t) { return std::string_view(t.name) == k.name; });
      if (!named) table.push_back(k);
    }
  }
  std::sort(table.begin(), table.end(),
            [](const KnobDescriptor& a, const KnobDescriptor& b) { return std::string_view(a.name) < b.name; });
  return table;
}

const std::vector<KnobDescriptor>& knobTable() {
  static const std::vector<KnobDescriptor> kTable = knobTableOf(stepSpecs());
  return kTable;
}

void copyKnobsToConfig(const RunProfilePlan& plan, TestConfig& config) {
  for (const KnobDescriptor& k : knobTable()) {
    if (k.hasConfigField() || k.heldByName()) setKnobValue(config, k, knobValue(plan, k));
  }
}

}  // namespace xk
