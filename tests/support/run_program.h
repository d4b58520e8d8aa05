// Runs the built program as a child, the way a user would, and keeps what it printed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xk::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the `quenvale` built with the tests with these arguments (the program path is added) in
// the working directory `cwd` (empty: the test's own). `env` sets (a value) or removes (nullopt)
// environment variables on top of the test's environment.
ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& cwd = "");

}  // namespace xk::test
