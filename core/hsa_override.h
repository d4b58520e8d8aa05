// The re-run of the whole program with HSA_OVERRIDE_GFX_VERSION set, for AMD cards that only run
// with that override.
#pragma once

#include <optional>

namespace xk {

// Present when the program was run again as a child: then the child's exit status, which becomes
// this process's exit code. This build does not yet ask the HIP runtime whether a card needs the
// override, so it never re-runs.
std::optional<int> hsaOverrideReexec(int argc, char** argv);

}  // namespace xk
