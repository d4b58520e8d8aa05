// `analyze <dir>`: the fleet scan over the saved run records of one folder.
#pragma once

#include <cstdio>
#include <string>

namespace xk {

// Reads every "*.run.cbor" file of the folder (not its subfolders; at most 64 MiB each), prints the
// report and answers 1 when it printed an outlier, 0 when not, 3 when the folder or its run files
// cannot be read.
int runAnalyze(const std::string& dir);

// The same on up to `threads` threads (the documents are read in parallel and added in the folder's
// order, so the output is the same for any count), writing the report to out and the warnings and
// errors to err. runAnalyze uses every processor the process may run on.
int analyzeFolder(const std::string& dir, int threads, std::FILE* out, std::FILE* err);

}  // namespace xk
