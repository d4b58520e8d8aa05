/*
 * Fixes the environment that points the built program at a scripted library, then leaves the run
 * to runProgram.
 */
#include "tests/support/scripted_library.h"

namespace xk::test {

ProgramRun runWithScriptedLibrary(const TempDir& dir, const std::string& script_variable, const std::string& script,
                                  const std::vector<std::string>& args, std::optional<std::string> library_dir) {
  // A nullopt removes the variable, so the test's own setting does not reach the program.
  return runProgram(args, {{"XK_DATA_DIR", dir.path()},
                           {"XK_SIM_GPUS", std::nullopt},
                           {"XK_VENDOR", std::nullopt},
                           {"LD_LIBRARY_PATH", library_dir},
                           {script_variable, dir.write("script.json", script)}});
}

}  // namespace xk::test
