// One row per value that a run profile and the module configuration share: its name (also the key
// of the saved recipe), its type, its plan field and, when it has one, its TestConfig field.
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_profile_plan.h"
#include "core/test_config.h"

namespace xk {

enum class KnobType : int32_t { flag = 0, int32 = 1, real = 2 };

// Exactly the member pointers of `type` are used: a flag row sets plan_flag (and config_flag when
// TestConfig has the field), an int32 row plan_int, a double row plan_real.
struct KnobDescriptor {
  const char* name;
  KnobType type;
  uint8_t RunProfilePlan::*plan_flag = nullptr;
  int32_t RunProfilePlan::*plan_int = nullptr;
  double RunProfilePlan::*plan_real = nullptr;
  bool TestConfig::*config_flag = nullptr;
  int32_t TestConfig::*config_int = nullptr;
  double TestConfig::*config_real = nullptr;

  bool hasConfigField() const { return config_flag != nullptr || config_int != nullptr || config_real != nullptr; }
};

// The 57 knobs in copy order.
const std::vector<KnobDescriptor>& knobTable();

// Copies every knob that has a TestConfig field from the plan into the configuration; nothing else
// of the configuration changes.
void copyKnobsToConfig(const RunProfilePlan& plan, TestConfig& config);

}  // namespace xk
