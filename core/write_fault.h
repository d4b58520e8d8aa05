// A test seam of the platform layer: the variable XK_TEST_WRITE_FAULT makes this process's writes of
// files fail as on a full disk, or ends the process right after one of them, so that tests can show
// what a run keeps when its disk fills or it dies between two writes. Unset, nothing changes.
//
// The value is one or more clauses joined by commas:
//   "enospc:<name>[:<nth>]"  the nth write (default the first) of a file whose name ends with <name>,
//                            and every later write of such a file, fails with ENOSPC
//   "kill:<name>[:<nth>]"    the run is killed (os::killThisRun) right after this process's nth
//                            completed write of a file whose name ends with <name>
//
// A write is one whole-file replacement (atomicReplace: counted when it starts, complete once
// renamed) or one append to a record log. Counts are per process. A clause that does not parse is
// ignored.
#pragma once

#include <string>

namespace xk {

inline constexpr const char* kWriteFaultVariable = "XK_TEST_WRITE_FAULT";

// The error code a write of path that starts now fails with under the seam, else 0.
int injectedWriteError(const std::string& path);
// Called once a write of path is complete (on the disk); ends the process when the seam says so.
void afterCompletedWrite(const std::string& path);

}  // namespace xk
