// `analyze <dir>`: the fleet scan over the saved run records of one folder.
#pragma once

#include <string>

namespace xk {

// Reads every "*.run.cbor" file of the folder (not its subfolders; at most 64 MiB each), prints the
// report and answers 1 when it printed an outlier, 0 when not, 3 when the folder or its run files
// cannot be read.
int runAnalyze(const std::string& dir);

}  // namespace xk
