// Roll-ups over a run's module results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace xk {

// The worst module status by run order (Inconclusive for none): Fail, then a module that is neither
// Pass nor Fail with an execution failure in one of its per-card results, then Warning, then Pass.
Status worstModuleStatus(const std::vector<ModuleResult>& results);

// The first per-card failure, in result order, of kind driver_error whose context begins with
// "driver reset mid-run"; gpu_index -1 and an empty context when there is none.
struct DriverResetFailure {
  int32_t gpu_index = -1;
  std::string context;
  std::string module;
  std::string stage;
};
DriverResetFailure findDriverResetFailure(const std::vector<ModuleResult>& results);

}  // namespace xk
