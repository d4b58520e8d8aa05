// What a run left in an output folder: its file names, and the run record among them.
#pragma once

#include <string>
#include <vector>

namespace xk::test {

// The names (not paths) of the entries in dir, sorted.
std::vector<std::string> filesIn(const std::string& dir);

// The path of the first ".run.cbor" file in dir; empty when there is none.
std::string runFileIn(const std::string& dir);

}  // namespace xk::test
