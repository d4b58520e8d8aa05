#include "core/hsa_override.h"

namespace xk {

std::optional<int> hsaOverrideReexec(int, char**) { return std::nullopt; }

}  // namespace xk
