// Runs a program with an argument vector (no shell) and captures its standard output.
#pragma once

#include <string>
#include <vector>

namespace xk::test {

struct Captured {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;
};

Captured runCapture(const std::vector<std::string>& argv);

}  // namespace xk::test
