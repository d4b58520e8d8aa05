// The re-run of the whole program with HSA_OVERRIDE_GFX_VERSION set, for AMD cards that only run
// with that override (gfx1031 to gfx1036 through the gfx1030 code).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xk {

// Present when the program was run again as a child: then the child's exit status, which becomes
// this process's exit code. Nothing when the variable is already set, no card needs it, or the
// child could not be started (the variable is then removed again and the program goes on).
std::optional<int> hsaOverrideReexec(int argc, char** argv);

// The same with the decision and the child runner handed in.
using ChildToCompletion = std::function<std::optional<int32_t>(const std::vector<std::string>& argv)>;
std::optional<int> hsaOverrideReexecWith(int argc, char** argv, const std::function<bool()>& needs_override,
                                     const ChildToCompletion& run_child);

}  // namespace xk
