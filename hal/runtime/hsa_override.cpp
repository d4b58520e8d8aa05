#include "hal/runtime/hsa_override.h"

#include <cstdlib>

#include "core/child_process.h"
#include "core/program_path.h"
#include "hal/runtime/hip_device.h"

namespace xk {

std::optional<int> hsaOverrideReexecWith(int argc, char** argv, const std::function<bool()>& needs_override,
                                     const ChildToCompletion& run_child) {
  if (std::getenv(kHsaOverrideVariable) || !needs_override()) return std::nullopt;
  setenv(kHsaOverrideVariable, kHsaOverrideValue, 1);
  std::vector<std::string> child{modulePath()};
  for (int i = 1; i < argc; ++i) child.emplace_back(argv[i]);
  std::optional<int32_t> status = run_child(child);
  if (!status) {
    unsetenv(kHsaOverrideVariable);
    return std::nullopt;
  }
  return *status;
}

std::optional<int> hsaOverrideReexec(int argc, char** argv) {
  return hsaOverrideReexecWith(argc, argv, [] { return needsHsaOverride(); }, runChildToCompletion);
}

}  // namespace xk
