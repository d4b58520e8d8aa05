// Runs the built program against a scripted stand-in of a vendor management library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::test {

// Runs the program with no simulated cards and no chosen vendor, its data kept in dir, the script
// written to dir and named by the variable `script_variable`; the stand-in is found through the
// library search path `library_dir`, or not at all when that is nullopt.
ProgramRun runWithScriptedLibrary(const TempDir& dir, const std::string& script_variable, const std::string& script,
                                  const std::vector<std::string>& args, std::optional<std::string> library_dir);

}  // namespace xk::test
