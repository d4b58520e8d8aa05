// The PDF health report beside a run file.
#pragma once

#include <string>

namespace xk {

// Writes the report of the run file beside it and says so; this build has no PDF writer and says
// that instead. Never fails the run.
void writePdfReport(const std::string& run_file, bool local_only);

}  // namespace xk
